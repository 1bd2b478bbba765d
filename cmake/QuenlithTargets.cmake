# quenlith_library(<target> [DEPS <targets...>])
#   A static library of every .cpp below the calling folder (subfolders with their own CMakeLists.txt excluded
#   by passing EXCLUDE <relative dirs>). Headers are included as "domain/...", "storage/...": the src folder is
#   the include root.
# quenlith_drop_paths(<sources variable> <base folder> <relative paths...>)
#   Removes from the list every file at or below one of the paths (relative to the base folder). Compared as
#   paths, not as a pattern: the checkout folder may hold characters a pattern would read as operators ("c++",
#   "$").
function(quenlith_drop_paths sources_var base)
  set(sources ${${sources_var}})
  foreach(excluded IN ITEMS ${ARGN})
    set(excluded_path "${base}/${excluded}")
    set(kept)
    foreach(source IN LISTS sources)
      cmake_path(IS_PREFIX excluded_path "${source}" NORMALIZE inside)
      if(NOT inside)
        list(APPEND kept "${source}")
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

function(quenlith_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  quenlith_drop_paths(sources "${CMAKE_CURRENT_SOURCE_DIR}" ${ARG_EXCLUDE})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quenlith_test(<target> [DEPS <targets...>] [LABELS <labels...>] [EXCLUDE <relative paths...>])
#   A GoogleTest program of every .cpp below the calling folder, registered with CTest test by test
#   (quenlith_discover_tests). The folder's programs/ (helper programs the tests start, see
#   quenlith_test_program) is never part of it; EXCLUDE leaves out further files or subfolders (a subfolder
#   that builds a test program of its own).
function(quenlith_test target)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  quenlith_drop_paths(sources "${CMAKE_CURRENT_SOURCE_DIR}" programs ${ARG_EXCLUDE})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE quenlith_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  quenlith_discover_tests(${target} LABELS ${ARG_LABELS})
endfunction()

# quenlith_discover_tests(<target> [TEST_PREFIX <prefix>] [LABELS <labels...>] [ENVIRONMENT <NAME=value...>])
#   Registers the GoogleTest program <target> with CTest test by test, each name after TEST_PREFIX. Every test
#   carries the program's name as a label (`ctest -L test_ui_toolkit`), and the LABELS given;
#   QUENLITH_BUILD_DIR names the build folder in its environment, beside the ENVIRONMENT given.
function(quenlith_discover_tests target)
  cmake_parse_arguments(ARG "" "TEST_PREFIX" "LABELS;ENVIRONMENT" ${ARGN})
  # PROPERTIES reach set_tests_properties as one flat list of names and values, so a value must be exactly one
  # element: an empty one is dropped and a list is split, and either shifts every pair after it. The labels and
  # the environment, lists, are set instead by a script of our own that CTest runs after the discovered tests'
  # script, on the list of test names the discovery leaves in <target>_TESTS.
  gtest_discover_tests(${target} TEST_PREFIX "${ARG_TEST_PREFIX}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_TESTS)
  set(labels ${target} ${ARG_LABELS})
  set(environment "QUENLITH_BUILD_DIR=${PROJECT_BINARY_DIR}" ${ARG_ENVIRONMENT})
  set(properties_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE "${properties_script}"
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS [==[${labels}]==]\n"
    "    ENVIRONMENT [==[${environment}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_script}")
endfunction()

# quenlith_label_tests(<label>)
#   Every test the calling folder registered so far with add_test (a test program run under a wrapper, a
#   script) carries <label>, the name of the program it runs or of its kind, and QUENLITH_BUILD_DIR in its
#   environment, as the tests of quenlith_discover_tests do. Call it after the folder's last add_test.
function(quenlith_label_tests label)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY LABELS "${label}")
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "QUENLITH_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# quenlith_test_program(<test target> <program target> <source> [DEPS <targets...>] [DEFINE <macro>])
#   A helper program that the tests of <test target> start as a child process, built from <source> (relative
#   to the calling folder, normally programs/<name>.cpp) before the tests. With DEFINE, the test program
#   sees the helper's path as that macro (a string literal).
function(quenlith_test_program test_target program source)
  cmake_parse_arguments(ARG "" "DEFINE" "DEPS" ${ARGN})
  add_executable(${program} "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  add_dependencies(${test_target} ${program})
  if(ARG_DEFINE)
    target_compile_definitions(${test_target} PRIVATE ${ARG_DEFINE}="$<TARGET_FILE:${program}>")
  endif()
endfunction()

include(GoogleTest)
