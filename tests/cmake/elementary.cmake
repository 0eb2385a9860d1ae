# exp and log against a 113-bit reference: libquadmath, which comes with GCC.
gmmsig_add_test(elementary_test SOURCES elementary_test.cpp elementary_c_header.c
  LIBS gmmsig::elementary quadmath)
