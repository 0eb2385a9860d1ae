gmmsig_add_test(kernels_test SOURCES kernels_test.cpp LIBS gmmsig::subcluster gmmsig::scoring)
