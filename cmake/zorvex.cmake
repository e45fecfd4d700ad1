# zorvex_library(NAME <name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...] [GENERATED_HEADERS ...])
# One static library per package, aliased as zorvex::<name>. Headers are included by their path
# below src/ ("agent/common/logger/logger.h"), but a library sees only its own headers and those
# of the libraries it links: its include root is a directory of the build tree
# (include/<name>/<path of the package below src>/) holding a symbolic link to each header of the
# package directory (not of packages nested below it) and to each of GENERATED_HEADERS. The root
# is PUBLIC, so linking a library is what makes its headers visible; a library that includes
# headers of one it does not link fails to compile. Declare in PUBLIC_DEPS the libraries whose
# headers your headers include, in DEPS the ones only your sources use.
function(zorvex_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PUBLIC_DEPS;GENERATED_HEADERS" ${ARGN})
  add_library(zorvex_${ARG_NAME} STATIC ${ARG_SOURCES})
  add_library(zorvex::${ARG_NAME} ALIAS zorvex_${ARG_NAME})
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(_rel MATCHES "^\\.\\./")
    # A package beside src/ (sim/) is included by its path below the project root.
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(_root ${PROJECT_BINARY_DIR}/include/${ARG_NAME})
  # CONFIGURE_DEPENDS: a header added to or removed from the package re-runs the configuration.
  file(GLOB _headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  zorvex_link_headers(${_root}/${_rel} ${_headers} ${ARG_GENERATED_HEADERS})
  target_include_directories(zorvex_${ARG_NAME} PUBLIC ${_root})
  target_link_libraries(zorvex_${ARG_NAME} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# zorvex_link_headers(<dir> <header>...)
# Makes <dir> hold exactly one symbolic link per given header (by file name); links left from
# headers that no longer exist are removed. A generated header may not exist yet.
function(zorvex_link_headers dir)
  file(MAKE_DIRECTORY ${dir})
  set(_wanted "")
  foreach(h IN LISTS ARGN)
    get_filename_component(_name ${h} NAME)
    list(APPEND _wanted ${_name})
    file(CREATE_LINK ${h} ${dir}/${_name} SYMBOLIC)
  endforeach()
  file(GLOB _present LIST_DIRECTORIES false ${dir}/*)
  foreach(p IN LISTS _present)
    get_filename_component(_name ${p} NAME)
    if(IS_SYMLINK ${p} AND NOT _name IN_LIST _wanted)
      file(REMOVE ${p})
    endif()
  endforeach()
endfunction()

# zorvex_test(NAME <name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable; each test case becomes a ctest test. A test sees the headers of the
# libraries in DEPS (and of what they link publicly), nothing else of src/.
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
  set(_props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    # Several labels travel as one property value separated by escaped semicolons.
    string(REPLACE ";" "\\;" _labels "${ARG_LABELS}")
    list(APPEND _props LABELS ${_labels})
  endif()
  gtest_discover_tests(${ARG_NAME} PROPERTIES ${_props} DISCOVERY_TIMEOUT 60)
endfunction()

# GCC 12 reports overlaps that cannot happen inside libstdc++'s own std::string code once it is
# inlined (-Wrestrict, GCC bug 105329: memcpy within basic_string::_M_replace or operator+, at
# -O2 in some sources and at -O3, the Release build, in more). The warning is switched off for
# the named sources of the current directory only, and only with GCC: clang still checks them.
function(zorvex_gcc_false_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()
