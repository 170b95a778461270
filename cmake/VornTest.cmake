include(GoogleTest)
find_package(GTest REQUIRED)

# One GoogleTest binary per tests/<area>/ folder, registered with CTest under the
# label <area> plus the extra LABELS given (for example the layer it tests).
function(vorn_test_area area)
  cmake_parse_arguments(ARG "" "" "LABELS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${area}_tests ${srcs} ${PROJECT_SOURCE_DIR}/tests/ignore_sigpipe.cpp)
  target_link_libraries(${area}_tests PRIVATE ${ARG_LIBS} vorn_test_support GTest::gmock GTest::gtest_main)
  target_include_directories(${area}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${area}_tests
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${area};${ARG_LABELS}" ENVIRONMENT "VORN_TEST_AREA=${area}")
endfunction()
