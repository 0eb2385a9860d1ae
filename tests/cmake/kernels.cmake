gmmsig_add_test(processor_test SOURCES processor_test.cpp LIBS gmmsig::kernels LABELS threads)
