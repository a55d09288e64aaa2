# Use ccache when the machine has it. CCACHE_BASEDIR lets separate build folders share hits.
find_program(HARBELL_CCACHE ccache)
if(HARBELL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${HARBELL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${HARBELL_CCACHE})
endif()
