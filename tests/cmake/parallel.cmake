gmmsig_add_test(thread_pool_test SOURCES thread_pool_test.cpp LIBS gmmsig::thread_pool LABELS threads)
