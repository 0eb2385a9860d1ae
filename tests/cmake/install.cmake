# cmake --install into a temporary prefix, then an outside project built against it.
if(GMMSIG_INSTALL)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  add_test(NAME install.consumer
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
      -DCXX=${CMAKE_CXX_COMPILER}
      "-DCXX_FLAGS=${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}"
      "-DLINK_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
      "-DGENERATOR=${CMAKE_GENERATOR}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/install_test.cmake)
  set_tests_properties(install.consumer PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1" TIMEOUT 600)
endif()
