gmmsig_add_test(fitting_test SOURCES fitting_test.cpp LIBS gmmsig::fitting gmmsig::thread_pool LABELS threads)
