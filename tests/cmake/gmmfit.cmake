# gmmfit's fits and command line; built with the programs only.
if(GMMSIG_BUILD_TOOLS)
  gmmsig_add_test(gmmfit_test SOURCES gmmfit_test.cpp failing_rename.cpp LIBS gmmsig::gmmfit_cli gmmsig::gmmclassify_cli gmmsig::rasterio)
  target_compile_definitions(gmmfit_test PRIVATE GMMFIT_PATH="$<TARGET_FILE:gmmfit>")
  add_dependencies(gmmfit_test gmmfit)
endif()
