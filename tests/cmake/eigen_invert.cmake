gmmsig_add_test(eigen_invert_test SOURCES eigen_invert_test.cpp eigen_invert_c_header.c
  LIBS gmmsig::eigen_invert gmmsig::alloc_util)
