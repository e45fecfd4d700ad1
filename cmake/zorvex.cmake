# zorvex_library(NAME <name> SOURCES ... DEPS ...)
# One static library per package, aliased as zorvex::<name>. Include paths are rooted at src/,
# so a header is included as "agent/common/logger/logger.h".
function(zorvex_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(zorvex_${ARG_NAME} STATIC ${ARG_SOURCES})
  add_library(zorvex::${ARG_NAME} ALIAS zorvex_${ARG_NAME})
  target_include_directories(zorvex_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(zorvex_${ARG_NAME} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# zorvex_test(NAME <name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable; each test case becomes a ctest test.
function(zorvex_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} zorvex::testing GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if("concurrency" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZORVEX_CONCURRENCY_TESTS ${ARG_NAME})
  endif()
  gtest_discover_tests(${ARG_NAME}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
