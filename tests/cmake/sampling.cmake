gmmsig_add_test(reservoir_test SOURCES reservoir_test.cpp LIBS gmmsig::sampling)
