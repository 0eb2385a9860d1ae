# Command lines every program refuses before any work, run as processes.
if(GMMSIG_BUILD_TOOLS)
  gmmsig_add_test(program_guards_test SOURCES program_guards_test.cpp LIBS gmmsig::rasterio)
  target_compile_definitions(program_guards_test PRIVATE
    GMMFIT_PATH="$<TARGET_FILE:gmmfit>" GMMCLASSIFY_PATH="$<TARGET_FILE:gmmclassify>"
    GMMACCURACY_PATH="$<TARGET_FILE:gmmaccuracy>")
  add_dependencies(program_guards_test gmmfit gmmclassify gmmaccuracy)
endif()
