# Every program run as a process on hostile input. The test is built after the programs it runs
# and skips the rows of a program that is not built (gmmfit, gmmclassify and gmmaccuracy with
# GMMSIG_BUILD_TOOLS=OFF).
add_executable(hostile_test ${CMAKE_CURRENT_SOURCE_DIR}/hostile_test.cpp)
gmmsig_target_options(hostile_test)
target_link_libraries(hostile_test PRIVATE GTest::gtest GTest::gtest_main)
set(programs mixsep)
if(GMMSIG_BUILD_TOOLS)
  list(APPEND programs gmmfit gmmclassify gmmaccuracy)
endif()
foreach(program ${programs})
  string(TOUPPER ${program} upper)
  target_compile_definitions(hostile_test PRIVATE GMMSIG_${upper}_PATH="$<TARGET_FILE:${program}>")
  add_dependencies(hostile_test ${program})
endforeach()
gtest_discover_tests(hostile_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
