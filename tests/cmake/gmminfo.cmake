# gmminfo in-process and as a process; built with the programs only.
if(GMMSIG_BUILD_TOOLS)
  gmmsig_add_test(gmminfo_test SOURCES gmminfo_test.cpp LIBS gmmsig::gmminfo_cli)
  target_compile_definitions(gmminfo_test PRIVATE GMMINFO_PATH="$<TARGET_FILE:gmminfo>")
  add_dependencies(gmminfo_test gmminfo)
endif()
