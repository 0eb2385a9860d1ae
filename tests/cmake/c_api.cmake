# A C program (compiled as C99, not C++) that includes every public header and uses the libraries.
add_executable(c_api_test ${CMAKE_CURRENT_SOURCE_DIR}/c_api_test.c)
gmmsig_target_options(c_api_test)
set_target_properties(c_api_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(c_api_test PRIVATE gmmsig::gmmsig)
add_test(NAME c_api COMMAND c_api_test)
set_tests_properties(c_api PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
