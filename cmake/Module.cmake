# vantrel_module(NAME SOURCES a.cpp ... DEPS lib ... [PLATFORM_SOURCES x.cpp ...])
# Builds the static library vantrel_NAME from the module's sources.
function(vantrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vantrel_${name} STATIC ${M_SOURCES})
  target_include_directories(vantrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vantrel_${name} PUBLIC ${M_DEPS})
endfunction()

# vantrel_module_test(NAME a_test.cpp ... [DEPS lib ...])
# Builds the module's one test binary NAME_test and registers its cases with CTest.
function(vantrel_module_test name)
  if(NOT VANTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  add_executable(${name}_test ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name}_test PRIVATE vantrel_${name} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VANTREL_TEST_BINARY=$<TARGET_FILE:vantrel>")
endfunction()
