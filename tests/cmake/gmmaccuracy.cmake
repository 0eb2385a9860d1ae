# gmmaccuracy in-process and as a process; built with the programs only.
if(GMMSIG_BUILD_TOOLS)
  gmmsig_add_test(gmmaccuracy_test SOURCES gmmaccuracy_test.cpp failing_rename.cpp LIBS gmmsig::gmmaccuracy_cli)
  target_compile_definitions(gmmaccuracy_test PRIVATE GMMACCURACY_PATH="$<TARGET_FILE:gmmaccuracy>")
  add_dependencies(gmmaccuracy_test gmmaccuracy)
endif()
