gmmsig_add_test(prepare_test SOURCES prepare_test.cpp prepare_c_header.c LIBS gmmsig::scoring)
