# gmmfit, gmmclassify and the raster helpers; built with the programs only.
if(GMMSIG_BUILD_TOOLS)
  gmmsig_add_test(rasterio_test SOURCES rasterio_test.cpp LIBS gmmsig::rasterio)
  gmmsig_add_test(tools_test SOURCES tools_test.cpp
    LIBS gmmsig::gmmfit_cli gmmsig::gmmclassify_cli gmmsig::mixsep_cli gmmsig::rasterio)
  target_compile_definitions(tools_test PRIVATE
    GMMFIT_PATH="$<TARGET_FILE:gmmfit>" GMMCLASSIFY_PATH="$<TARGET_FILE:gmmclassify>"
    GMMSIG_VERSION="${PROJECT_VERSION}")
  add_dependencies(tools_test gmmfit gmmclassify)
endif()
