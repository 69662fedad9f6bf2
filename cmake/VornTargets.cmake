# Helpers shared by the libraries and the test folders.

# vorn_gtest(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program; each test case becomes a CTest test.
function(vorn_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VORN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VORN_PYTHON="${VORN_PYTHON}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# vorn_gtest_dir(<name> LIBS <targets...>): every *.cpp of the calling folder in one program.
function(vorn_gtest_dir name)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  vorn_gtest(${name} SOURCES ${srcs} LIBS ${ARG_LIBS} PROPERTIES ${ARG_PROPERTIES})
endfunction()

# vorn_gtest_varied(<name> [FILTER <gtest filter>]): the program's end-to-end tests once
# more (CTest names "varied.<suite>.<test>"), with every test server writing its replies
# in varied encodings from the seed VORN_VARIED_SEED (tests/support/VornTestServer.h).
set(VORN_VARIED_SEED 1 CACHE STRING "Seed of the varied-encoding run of the end-to-end tests")
function(vorn_gtest_varied name)
  cmake_parse_arguments(ARG "" "FILTER" "" ${ARGN})
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "varied."
    TEST_FILTER "${ARG_FILTER}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "VORN_TEST_SERVER_VARIED=${VORN_VARIED_SEED}")
endfunction()
