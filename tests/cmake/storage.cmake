gmmsig_add_test(alloc_util_test SOURCES alloc_util_test.cpp LIBS gmmsig::alloc_util)
