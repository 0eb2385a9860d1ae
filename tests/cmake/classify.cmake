gmmsig_add_test(scoring_test SOURCES scoring_test.cpp scoring_c_header.c LIBS gmmsig::scoring LABELS threads)
gmmsig_add_test(score_kernels_test SOURCES score_kernels_test.cpp LIBS gmmsig::scoring LABELS threads)

# Scoring with the estimation and the file format.
gmmsig_add_test(scoring_cross_test SOURCES scoring_cross_test.cpp
  LIBS gmmsig::scoring gmmsig::subcluster gmmsig::sigfile)
