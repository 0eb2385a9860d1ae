# Vector training areas burnt onto a raster grid; built with the programs only.
if(GMMSIG_BUILD_TOOLS)
  gmmsig_add_test(vector_training_test SOURCES vector_training_test.cpp LIBS gmmsig::rasterio)
endif()
