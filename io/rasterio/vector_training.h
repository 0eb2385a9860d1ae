// Training areas drawn as vectors: an OGR source (GeoPackage, shapefile, GeoJSON, ...) of polygons
// or points with a class field, reprojected to a raster's coordinate reference system and burnt
// onto its pixel grid as class numbers, the same grid of numbers a label raster would give.
// Nothing here prints; errors come back as text that names the source, the layer or the field.
#ifndef GMMSIG_RASTERIO_VECTOR_TRAINING_H
#define GMMSIG_RASTERIO_VECTOR_TRAINING_H

#include <cstdint>
#include <memory>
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
  // the layer's feature order. Names are valid UTF-8: a value that is not (a Latin-1 shapefile
  // without a .cpg file) is converted as io/textio/utf8.h says, so that no side file or JSON
  // report gets invalid text.
  std::vector<std::string> names;
  std::string layer;            // the layer used
  long features = 0;            // features read
  long features_outside = 0;    // features whose extent lies wholly outside the raster
  long conflicting_pixels = 0;  // pixels claimed by features of different classes: unlabelled
  long shared_pixels = 0;       // labelled pixels that more than one feature (of one class) covers
  long shared_features = 0;     // the features those pixels hold, counted once per such pixel
  // Each class that got no pixel, named (its number or name, its feature count and first feature)
  // with why: all its features outside the raster, or none holds a pixel centre (or its pixels are
  // all in conflict). A class that vanishes this way trains nothing; callers say so.
  std::vector<std::string> classes_without_pixels;
};

// Training areas of a vector source placed on a raster's grid and burnt strip by strip as the
// caller asks for rows, so that memory is bounded by one strip (about 64 MB of GDAL's working
// bands and 4 bytes a pixel of its labels) instead of the whole grid. The burnt labels are those
// rasterize_vector_training gives.
class VectorAreas {
 public:
  // Reads and checks the layer's features as rasterize_vector_training does (the same errors,
  // null with *error), burning nothing yet.
  static std::unique_ptr<VectorAreas> open(const std::string &path, const RasterInput &grid,
                                           const VectorTrainingOptions &options,
                                           std::string *error);
  ~VectorAreas();
  VectorAreas(const VectorAreas &) = delete;
  VectorAreas &operator=(const VectorAreas &) = delete;

  // The class numbers of rows [row, row + nrows) into labels (nrows * width, row-major; 0 is
  // unlabelled). Rows may be asked for in any order and more than once; the strip that holds them
  // is burnt when it is not the one burnt last. false with *error for rows outside the raster or a
  // failure of GDAL's rasteriser.
  bool burn_rows(int row, int nrows, std::int32_t *labels, std::string *error);

  // width, height, names, layer, features and features_outside from open(); conflicting_pixels,
  // shared_pixels and shared_features counted over the rows burnt so far (each once). labels and
  // classes_without_pixels stay empty.
  const VectorTraining &summary() const { return summary_; }
  // Whether every row has been burnt at least once, so that the counts below are final.
  bool every_row_burnt() const;
  // The classes that got no pixel in the rows burnt so far, named with why (see
  // VectorTraining::classes_without_pixels); final once every_row_burnt().
  std::vector<std::string> classes_without_pixels() const;
  // Whether any pixel burnt so far got a class; and the message when none did.
  bool any_pixel() const;
  std::string no_pixel_message() const;

 private:
  struct Parts;
  VectorAreas();
  bool burn_strip(int first, std::string *error);

  std::unique_ptr<Parts> parts_;
  VectorTraining summary_;
  bool all_touched_ = false;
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
// 4 bytes per pixel (VectorAreas gives them a strip at a time). A class that gets no pixel while
// others do is listed in classes_without_pixels.
bool rasterize_vector_training(const std::string &path, const RasterInput &grid,
                               const VectorTrainingOptions &options, VectorTraining *out,
                               std::string *error);

}  // namespace gmmsig

#endif  // GMMSIG_RASTERIO_VECTOR_TRAINING_H
