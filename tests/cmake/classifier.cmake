# The Classifier of the application library: outputs, segmentation, labels and refusals.
gmmsig_add_test(classifier_test SOURCES classifier_test.cpp LIBS gmmsig::classifier gmmsig::sigfile
  LABELS threads)
