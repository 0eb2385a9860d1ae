# Vector training areas burnt onto a raster grid; built with the programs only.
if(TARGET rasterio)
  gmmsig_add_test(vector_training_test SOURCES vector_training_test.cpp LIBS gmmsig::rasterio)
endif()
