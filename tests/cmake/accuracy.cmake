# Confusion matrix and accuracy measures.
if(TARGET accuracy)
  gmmsig_add_test(accuracy_test SOURCES accuracy_test.cpp LIBS gmmsig::accuracy)
endif()
