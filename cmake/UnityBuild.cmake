# Unity builds of the test executables. A test source is a few hundred lines of ours behind tens of
# thousands of lines of JUCE, GoogleTest and cpprestsdk headers, which the compiler parsed again for
# every test file. Compiled in batches (CMake writes one source that includes a batch's files in
# their listed order), each batch parses them once.
#
# By default where there are no precompiled headers (GCC, see PrecompiledHeaders.cmake): those
# already spare the clang trees the parsing. -DHARBELL_UNITY_TESTS=ON/OFF decides; OFF compiles every
# test file on its own, which is also how to find the file at fault when a batch fails to compile.
#
# Files of one batch share a translation unit: two helpers of the same name in anonymous namespaces
# (or static) in two files of a target clash there. A file listed in harbell_unity_build's SEPARATE
# argument compiles on its own.
if(HARBELL_PRECOMPILED_HEADERS)
  set(HARBELL_UNITY_DEFAULT OFF)
else()
  set(HARBELL_UNITY_DEFAULT ON)
endif()
option(HARBELL_UNITY_TESTS "Compile each test executable's sources in batches" ${HARBELL_UNITY_DEFAULT})
set(HARBELL_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources per unity batch")

# harbell_unity_build(<target> [SEPARATE <file>...])
function(harbell_unity_build target)
  cmake_parse_arguments(UNITY "" "" "SEPARATE" ${ARGN})
  if(NOT HARBELL_UNITY_TESTS OR NOT TARGET ${target})
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HARBELL_UNITY_BATCH_SIZE})
  # GCC warns about a test fixture in an anonymous namespace whenever its file is not the main
  # source, which in a batch is every file.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(file IN LISTS UNITY_SEPARATE)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${source_dir}")
    set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Called once every target exists (end of the top-level CMakeLists.txt).
function(harbell_apply_unity_builds)
  foreach(target platform_tests engine_tests library_tests tavo_tests importers_tests sdk_http_tests)
    harbell_unity_build(${target})
  endforeach()
  # Files whose helpers share a name with another file's of the same target.
  harbell_unity_build(core_tests SEPARATE TrackTest.cpp)
  harbell_unity_build(media_tests SEPARATE DsfReaderTest.cpp)
  harbell_unity_build(dsp_tests SEPARATE MirelMeterAudioProcessorTest.cpp MirelPCMTest.cpp RoomAndHeadphoneProcessorTest.cpp)
  harbell_unity_build(tidal_tests SEPARATE TidalItemScannerTest.cpp TidalLoadAllTest.cpp TidalMultiTest.cpp)
  harbell_unity_build(sdk_tests SEPARATE LibraryJsonTest.cpp PublicApiTest.cpp)
  harbell_unity_build(remote_tests SEPARATE RemoteLibraryStressTest.cpp)
  harbell_unity_build(app_tests SEPARATE EqualiserEditorTest.cpp PluginWindowTest.cpp RoomAndHeadphoneEditorTest.cpp ShellComponentsTest.cpp
                     TrayAndStartUpTest.cpp)
  harbell_unity_build(e2e_tests SEPARATE PurchasesQuitTest.cpp)
endfunction()
