# Test executables: one per package, discovered by CTest with a label
# (unit, integration or browser).
function(qmr_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qmr-test GTest::gtest GTest::gmock GTest::gtest_main)
  qmr_warnings(${name})
  # A test that needs a longer time-out than the default is a long one: its cost makes ctest
  # start it first, so that it runs beside the short ones instead of alone at the end (ctest
  # orders by the times it recorded once it has them).
  set(cost 0)
  if(ARG_TIMEOUT GREATER 120)
    set(cost ${ARG_TIMEOUT})
  endif()
  # The tests are listed when ctest starts rather than after each link, so that listing them
  # (slow in the sanitizer trees) runs beside the next tree's build (scripts/test).
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST ${cost}
    DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
endfunction()
