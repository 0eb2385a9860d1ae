# Every program run as a process on hostile input. The test is built after the programs it runs
# and skips the rows of a program that is not built (GMMSIG_BUILD_TOOLS=OFF, say).
add_executable(hostile_test ${CMAKE_CURRENT_SOURCE_DIR}/hostile_test.cpp)
gmmsig_target_options(hostile_test)
target_link_libraries(hostile_test PRIVATE GTest::gtest GTest::gtest_main)
foreach(program mixsep gmmfit gmmclassify)
  if(TARGET ${program})
    string(TOUPPER ${program} upper)
    target_compile_definitions(hostile_test PRIVATE
      GMMSIG_${upper}_PATH="$<TARGET_FILE:${program}>")
    add_dependencies(hostile_test ${program})
  endif()
endforeach()
gtest_discover_tests(hostile_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
