# Estimation and class likelihood on degenerate data. The time limit turns a loop that never ends
# into a failure instead of a stalled run.
add_executable(degenerate_test ${CMAKE_CURRENT_SOURCE_DIR}/degenerate_test.cpp)
gmmsig_target_options(degenerate_test)
target_include_directories(degenerate_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(degenerate_test PRIVATE gmmsig::subcluster gmmsig::scoring
  GTest::gtest GTest::gtest_main)
gtest_discover_tests(degenerate_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
