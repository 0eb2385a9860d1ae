gmmsig_add_test(scoring_test SOURCES scoring_test.cpp scoring_c_header.c LIBS gmmsig::scoring)
