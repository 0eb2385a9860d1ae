gmmsig_add_test(subcluster_test SOURCES subcluster_test.cpp LIBS gmmsig::subcluster LABELS threads)
gmmsig_add_test(em_kernels_test SOURCES em_kernels_test.cpp LIBS gmmsig::subcluster LABELS threads)

# The example program runs to completion and writes its set; under the sanitizers, a leak fails it.
if(GMMSIG_BUILD_EXAMPLES)
  add_test(NAME example.estimate_class COMMAND estimate_class)
  set_tests_properties(example.estimate_class PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endif()
gmmsig_add_test(estimator_test SOURCES estimator_test.cpp LIBS gmmsig::subcluster LABELS threads)
gmmsig_add_test(em_statistics_test SOURCES em_statistics_test.cpp LIBS gmmsig::subcluster LABELS threads)
