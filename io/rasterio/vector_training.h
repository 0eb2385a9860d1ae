// Training areas drawn as vectors: an OGR source (GeoPackage, shapefile, GeoJSON, ...) of polygons
// or points with a class field, reprojected to a raster's coordinate reference system and burnt
// onto its pixel grid as class numbers, the same grid of numbers a label raster would give.
// Nothing here prints; errors come back as text that names the source, the layer or the field.
#ifndef GMMSIG_RASTERIO_VECTOR_TRAINING_H
#define GMMSIG_RASTERIO_VECTOR_TRAINING_H

#include <cstdint>
#include <string>
#include <vector>

#include "io/rasterio/raster.h"

namespace gmmsig {

// Whether path opens as a vector source with at least one layer. Such a source is training
// vectors even when it also holds rasters (a GeoPackage with a basemap beside the polygons): the
// features are what was drawn, the rasters are ignored. A source without vector layers is for the
// caller to open as a label raster. raster_init() must have been called.
bool is_vector_source(const std::string &path);

struct VectorTrainingOptions {
  std::string class_field;  // required: the field that holds each feature's class
  std::string layer;        // empty: the source's only layer (an error when it has several)
  bool all_touched =
      false;  // polygons claim every pixel they touch, not only those whose centre
              // lies inside (GDAL's ALL_TOUCHED); points claim their pixel either way
};

struct VectorTraining {
  int width = 0, height = 0;
  // One class number per pixel, row-major (labels[row * width + column]); 0 is unlabelled.
  std::vector<std::int32_t> labels;
  // Empty when the field holds class numbers. When it holds names (a text field with a value that
  // is not an integer), class n (from 1) is names[n - 1], numbered in order of first appearance in
  // the layer's feature order.
  std::vector<std::string> names;
  std::string layer;            // the layer used
  long features = 0;            // features read
  long features_outside = 0;    // features whose extent lies wholly outside the raster
  long conflicting_pixels = 0;  // pixels claimed by features of different classes: unlabelled
};

// Rasterises the class field of a layer of the vector source at path onto grid's pixels.
//
// Class values: an integer field gives class numbers; a text field gives numbers when every value
// is an integer, else names (see VectorTraining::names); a real field must hold integers. Class
// numbers lie in 1 .. 2147483647: 0 is the unlabelled value of a label raster and is refused.
// Features are reprojected from the layer's coordinate reference system to the raster's (both in
// the traditional east-north axis order). A pixel covered by features of one class gets that
// class, however many of them overlap; a pixel covered by features of different classes is left
// unlabelled and counted in conflicting_pixels, since it cannot train either class reliably, and
// the result does not depend on the order of the features.
//
// Errors (false with *error, *out emptied): the source cannot be opened or has no vector layer;
// several layers and none named (the message lists them), or no layer of that name; the raster or
// the layer has no coordinate reference system, or no transformation joins them; no field of that
// name (the message lists the fields there are); a feature without a geometry or class value, a
// value that is not a valid class, a geometry that cannot be reprojected (each with the feature's
// id); no feature covers a pixel of the raster (all outside it, or too small to hold a pixel
// centre without all_touched). Memory for GDAL's work is bounded by strips of rows; the labels take
// 4 bytes per pixel.
bool rasterize_vector_training(const std::string &path, const RasterInput &grid,
                               const VectorTrainingOptions &options, VectorTraining *out,
                               std::string *error);

}  // namespace gmmsig

#endif  // GMMSIG_RASTERIO_VECTOR_TRAINING_H
