# quenlith_library(<target> [DEPS <targets...>])
#   A static library of every .cpp below the calling folder (subfolders with their own CMakeLists.txt excluded
#   by passing EXCLUDE <relative dirs>). Headers are included as "domain/...", "storage/...": the src folder is
#   the include root.
function(quenlith_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  # Compared as paths, not as a pattern: the checkout folder may hold characters a pattern would read as
  # operators ("c++", "$").
  foreach(excluded IN LISTS ARG_EXCLUDE)
    set(excluded_dir "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
    set(kept)
    foreach(source IN LISTS sources)
      cmake_path(IS_PREFIX excluded_dir "${source}" NORMALIZE inside)
      if(NOT inside)
        list(APPEND kept "${source}")
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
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

# quenlith_test(<target> [DEPS <targets...>] [LABELS <labels...>])
#   A GoogleTest program of every .cpp in the calling folder, registered with CTest test by test.
function(quenlith_test target)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE quenlith_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "QUENLITH_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

include(GoogleTest)
