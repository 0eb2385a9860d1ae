# The programs' outputs under every GMMSIG_ISA value, byte for byte; built with the programs only.
if(GMMSIG_BUILD_TOOLS)
  add_test(NAME kernel_families.same_program_output
           COMMAND ${CMAKE_COMMAND} -DGMMFIT=$<TARGET_FILE:gmmfit>
                   -DGMMCLASSIFY=$<TARGET_FILE:gmmclassify>
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kernel_families
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/families_same_output.cmake)
endif()
