# Confusion matrix and accuracy measures.
gmmsig_add_test(accuracy_test SOURCES accuracy_test.cpp accuracy_c_header.c LIBS gmmsig::accuracy)
