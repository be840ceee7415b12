# Compiler caching: with ccache installed (scripts/setup) every compile goes through it, so a
# tree built again, or a fresh clone on a machine that keeps its cache, compiles only what
# changed. Paths under the source folder are hashed relative to it and the working folder is
# left out of the hash, so that clones in different folders share the cache (the debug
# information of an object taken from the cache names the folder it was first built in);
# the depend mode takes the headers from the compiler's own dependency file, so that a miss
# costs no second run of the preprocessor.
if(QMR_CCACHE)
  find_program(QMR_CCACHE_PROGRAM ccache)
  if(QMR_CCACHE_PROGRAM)
    set(qmr_ccache_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
                             CCACHE_DEPEND=true ${QMR_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${qmr_ccache_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${qmr_ccache_launcher})
  endif()
endif()
