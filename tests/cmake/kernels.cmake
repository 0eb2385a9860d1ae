gmmsig_add_test(processor_test SOURCES processor_test.cpp LIBS gmmsig::kernels LABELS threads)
# The GMMSIG_ISA cap, under each value and one that names no family.
foreach(value portable avx2 avx512 sse3)
  add_test(NAME processor_test.GMMSIG_ISA=${value}
           COMMAND processor_test --gtest_filter=KernelsDispatch.EnvironmentCapsTheChoice)
  set_tests_properties(processor_test.GMMSIG_ISA=${value} PROPERTIES ENVIRONMENT GMMSIG_ISA=${value})
endforeach()
