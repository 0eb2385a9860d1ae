# Classification decisions: posteriors, components, rejection, priors tables.
gmmsig_add_test(decision_test SOURCES decision_test.cpp decision_c_header.c LIBS gmmsig::decision gmmsig::scoring gmmsig::sigfile)
