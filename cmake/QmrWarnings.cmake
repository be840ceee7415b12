# Warnings for every target of the project; errors in CI (QMR_WERROR).
function(qmr_warnings target)
  # clang (the fuzz build) does not know -Wshadow=local and would stop on it under -Werror.
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor)
  if(QMR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A package library: static, its folder's parent on the include path so that headers are
# included as "qmr-domain/job.hpp".
function(qmr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  qmr_warnings(${name})
endfunction()
