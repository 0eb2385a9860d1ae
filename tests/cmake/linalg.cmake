gmmsig_add_test(lu_reciprocal_test SOURCES lu_reciprocal_test.cpp LIBS gmmsig::lu_reciprocal)
