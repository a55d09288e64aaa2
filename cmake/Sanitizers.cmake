# -DHARBELL_SANITIZE=ON builds everything (JUCE included) with ASan and UBSan.
# -DHARBELL_TSAN=ON builds everything with ThreadSanitizer instead (the two cannot be combined).
# The tests run with the suppression files of tests/sanitizers (see there for what they hold).
if(HARBELL_SANITIZE AND HARBELL_TSAN)
  message(FATAL_ERROR "HARBELL_SANITIZE and HARBELL_TSAN cannot be combined: pick one")
endif()
if(HARBELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT HARBELL_BUILD_FUZZERS)
    # clang links its ASan runtime statically into programs only, which leaves the SDK's shared
    # library with unresolved runtime symbols (its link checks them: --no-undefined). With the
    # runtime as a shared library every module links against the one copy; the programs find it
    # in clang's own folder. Not in the fuzz build: it makes no shared library, and libFuzzer's
    # programs stop at start when the runtime is not linked into them.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                    OUTPUT_VARIABLE HARBELL_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan)
    if(IS_ABSOLUTE "${HARBELL_ASAN_RUNTIME}")
      get_filename_component(HARBELL_ASAN_RUNTIME_DIR "${HARBELL_ASAN_RUNTIME}" DIRECTORY)
      add_link_options(-Wl,-rpath,${HARBELL_ASAN_RUNTIME_DIR})
    endif()
  endif()
endif()
if(HARBELL_TSAN)
  # Reports need file and line; line tables alone cost little build time.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
