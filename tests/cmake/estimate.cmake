gmmsig_add_test(subcluster_test SOURCES subcluster_test.cpp LIBS gmmsig::subcluster)
