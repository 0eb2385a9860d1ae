# Contextual labelling: tiling and thread invariance, known scenes, the weight estimate.
gmmsig_add_test(contextual_test SOURCES contextual_test.cpp contextual_c_header.c
  LIBS gmmsig::contextual LABELS threads)
