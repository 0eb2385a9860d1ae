# gmmclassify's parts beside its main file: the text and raster paths and the allowed output
# formats. Linked into the program and its in-process library.
if(NOT GMMSIG_BUILD_TOOLS OR NOT TARGET rasterio)
  return()
endif()
add_library(gmmclassify_parts STATIC
  ${CMAKE_CURRENT_LIST_DIR}/classify_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/classify_raster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raster_formats.cpp)
gmmsig_target_options(gmmclassify_parts)
target_include_directories(gmmclassify_parts PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(gmmclassify_parts PUBLIC cli_common classifier labels decision scoring thread_pool
  textio rasterio output_file)
