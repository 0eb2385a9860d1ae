# The programs' outputs under every GMMSIG_ISA value, byte for byte; built with the programs only.
if(GMMSIG_BUILD_TOOLS)
  add_test(NAME kernel_families.same_program_output
           COMMAND ${CMAKE_COMMAND} -DGMMFIT=$<TARGET_FILE:gmmfit>
                   -DGMMCLASSIFY=$<TARGET_FILE:gmmclassify>
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kernel_families
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/families_same_output.cmake)
endif()

# The programs' outputs on the bundled scene with and without the C library's FMA/AVX2 variants
# (and the portable kernels), byte for byte.
if(GMMSIG_BUILD_TOOLS)
  add_test(NAME elementary.same_output_without_libm_variants
           COMMAND ${CMAKE_COMMAND} -DGMMFIT=$<TARGET_FILE:gmmfit>
                   -DGMMCLASSIFY=$<TARGET_FILE:gmmclassify>
                   -DSCENE=${PROJECT_SOURCE_DIR}/examples/data/L7_ETMs.tif
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/libm_variants
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/libm_variants_same_output.cmake)
endif()
