# Precompiled headers. JUCE's module headers, GoogleTest and cpprestsdk make up most of the compile
# time of a source file here (a file that includes juce_gui_basics spends seconds in JUCE's headers
# before it reaches a line of ours), and every source parsed them again. Each target with a few
# sources now parses the library headers most of its sources include once, into a precompiled
# header that the compiler loads for each source (-DHARBELL_PRECOMPILED_HEADERS=ON/OFF decides).
#
# Each target gets its own precompiled header, made with its own flags (position-independent code,
# sanitizers, definitions), because GCC ignores and clang rejects one made with other settings. The
# headers chosen for a target are those most of its sources include anyway; the others see a few
# more declarations, which changes nothing in well-formed code.
#
# A source file is compiled without it when it has compile options of its own (the instruction-set
# kernels: a precompiled header must be made with the same target options) or when it defines a
# macro before its first #include (that macro must reach the library headers it includes), and
# when it includes curl.h: after clang 14 loads a precompiled header with JUCE's and GoogleTest's
# headers, curl.h's test of the compiler's __has_declspec_attribute fails to compile.
#
# Clang only, by default: clang reads from a precompiled header just the declarations a source uses
# and halved the instrumented compiles of the sanitizer trees, while GCC loads the whole header
# (100-300 MB with JUCE's) for every source, which cost the Release build about as much as it saved
# (measured on two cores: a source without JUCE took seconds longer, a JUCE-heavy one no less).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(HARBELL_PCH_DEFAULT ON)
else()
  set(HARBELL_PCH_DEFAULT OFF)
endif()
option(HARBELL_PRECOMPILED_HEADERS "Precompile the heavy library headers of each target" ${HARBELL_PCH_DEFAULT})

# A precompiled header costs about one parse of its headers; below three sources it saves nothing.
set(HARBELL_PCH_MIN_SOURCES 3)

# harbell_precompile_headers(<target> <header>...): <header> is a JUCE module name (juce_core) or a
# header path (gtest/gtest.h).
function(harbell_precompile_headers target)
  if(NOT HARBELL_PRECOMPILED_HEADERS OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(compiled)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    get_source_file_property(options "${path}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    get_source_file_property(flags "${path}" TARGET_DIRECTORY ${target} COMPILE_FLAGS)
    set(skip OFF)
    if(options OR flags)
      set(skip ON)
    elseif(EXISTS "${path}")
      file(STRINGS "${path}" directives REGEX "^#[ \t]*(define|include)" LIMIT_COUNT 1)
      file(STRINGS "${path}" curl REGEX "^#[ \t]*include[ \t]*<curl/curl\\.h>")
      if(directives MATCHES "^#[ \t]*define" OR curl)
        set(skip ON)
      endif()
    endif()
    if(skip)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    else()
      list(APPEND compiled "${source}")
    endif()
  endforeach()
  list(LENGTH compiled count)
  if(count LESS HARBELL_PCH_MIN_SOURCES)
    return()
  endif()
  set(headers)
  foreach(header IN LISTS ARGN)
    if(header MATCHES "^juce_")
      list(APPEND headers "<${header}/${header}.h>")
    else()
      list(APPEND headers "<${header}>")
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# ccache caches compiles that use a precompiled header only when told that the header's macros and
# time stamps do not matter; clang must also leave the time stamp out of the header it writes, or a
# header restored from the cache would not match its source's time in another clone.
if(HARBELL_PRECOMPILED_HEADERS AND HARBELL_CCACHE AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL HARBELL_CCACHE)
  set(HARBELL_CCACHE_PCH_LAUNCHER ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${HARBELL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${HARBELL_CCACHE_PCH_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${HARBELL_CCACHE_PCH_LAUNCHER})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

# Called once every target exists (end of the top-level CMakeLists.txt). Per target: the headers
# most of its sources include. A target missing here simply builds without one.
function(harbell_apply_precompiled_headers)
  set(gtest gtest/gtest.h)
  set(cpprest cpprest/json.h cpprest/http_msg.h cpprest/http_listener.h)
  harbell_precompile_headers(harbell_core juce_data_structures)
  harbell_precompile_headers(harbell_media juce_audio_formats)
  harbell_precompile_headers(harbell_platform juce_audio_devices juce_audio_formats)
  harbell_precompile_headers(harbell_dsp juce_gui_basics juce_audio_processors)
  harbell_precompile_headers(harbell_engine juce_audio_processors juce_audio_devices juce_audio_formats)
  harbell_precompile_headers(harbell_library juce_gui_basics juce_audio_devices juce_audio_formats)
  harbell_precompile_headers(harbell_tidal juce_gui_basics juce_audio_formats)
  harbell_precompile_headers(harbell_tavo juce_events)
  harbell_precompile_headers(harbell_importers juce_graphics juce_audio_formats)
  harbell_precompile_headers(harbell_remote juce_gui_basics juce_audio_processors juce_audio_formats cpprest/json.h)
  harbell_precompile_headers(harbell_app juce_gui_extra juce_audio_utils)
  harbell_precompile_headers(velora_sdk_objects ${cpprest})

  harbell_precompile_headers(core_tests ${gtest} juce_data_structures)
  harbell_precompile_headers(media_tests ${gtest} juce_audio_formats)
  harbell_precompile_headers(platform_tests ${gtest} juce_audio_devices juce_audio_formats)
  harbell_precompile_headers(dsp_tests ${gtest} juce_audio_processors)
  harbell_precompile_headers(engine_tests ${gtest} juce_audio_processors juce_audio_devices juce_audio_formats)
  harbell_precompile_headers(library_tests ${gtest} juce_gui_basics juce_audio_devices juce_audio_formats)
  harbell_precompile_headers(tidal_tests ${gtest} juce_gui_basics juce_audio_formats)
  harbell_precompile_headers(tavo_tests ${gtest} juce_events)
  harbell_precompile_headers(importers_tests ${gtest} juce_graphics juce_audio_formats)
  harbell_precompile_headers(remote_tests ${gtest} juce_gui_extra juce_audio_utils cpprest/json.h)
  harbell_precompile_headers(app_tests ${gtest} juce_gui_extra juce_audio_utils)
  harbell_precompile_headers(e2e_tests ${gtest} juce_core)
  harbell_precompile_headers(sdk_tests ${gtest} ${cpprest})
  harbell_precompile_headers(sdk_http_tests ${gtest})
endfunction()
