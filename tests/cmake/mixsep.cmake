gmmsig_add_test(output_file_test SOURCES output_file_test.cpp LIBS gmmsig::output_file)
