# Warnings for our own code. JUCE's module sources get JUCE's own flags only (its headers
# trip GCC 12's -Wdangling-pointer), and JUCE headers are included as system headers.
add_library(harbell_warnings INTERFACE)
target_compile_options(harbell_warnings INTERFACE
  -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Woverloaded-virtual -Wno-missing-field-initializers)
