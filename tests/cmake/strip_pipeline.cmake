# The strip pipeline: order, slots, failures and exceptions of each stage, signal masks.
gmmsig_add_test(strip_pipeline_test SOURCES strip_pipeline_test.cpp
  LIBS gmmsig::strip_pipeline LABELS threads)
