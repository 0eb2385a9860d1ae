// Training samples from a raster: the image's bands, the classes of a label raster or of vector
// areas burnt onto the image's grid (or every valid pixel as class 1), read strip by strip into the
// fitting library's draw. gmmfit and the Python package (gmmsig.training_samples) gather their
// raster samples here, so both fit from the same set. Links GDAL (io/rasterio), so it is built
// with the programs; C++ only. Nothing prints or ends the process: failures come back as text.
#ifndef GMMSIG_APPLICATION_TRAINING_TRAINING_H
#define GMMSIG_APPLICATION_TRAINING_TRAINING_H

#include <memory>
#include <string>
#include <vector>

#include "application/fitting/fitting.h"
#include "io/rasterio/raster.h"
#include "io/rasterio/vector_training.h"

namespace gmmsig {

// What the front end calls the options below, for messages ("--bands: band 4 does not exist").
struct TrainingOptionNames {
  std::string bands = "--bands";
  std::string class_field = "--class-field";
  std::string layer = "--layer";
  std::string all_touched = "--all-touched";
  std::string max_classes = "--max-classes";
};

// Where the samples of a raster come from.
struct RasterTrainingSource {
  std::string image;         // the image (any raster GDAL opens)
  std::string bands;         // the bands used as a list ("1-3,5"); with bands_given false, all
  bool bands_given = false;  // bands was given (an empty list is then an error)
  std::string training;      // label raster or vector source; empty: every valid pixel is class 1
  std::string class_field;   // vector training: the field of the class
  std::string layer;         // vector training: the layer (empty: the only one)
  bool all_touched = false;  // vector training: polygons claim every pixel they touch
  TrainingOptionNames names;
};

// An opened raster source.
class RasterTraining {
 public:
  enum Status {
    ok,
    input,  // a file cannot be opened or read, or is refused (sizes, values)
    usage,  // the options do not fit the source (bands beyond the image, vector options for a
            // label raster, vectors without a class field)
  };

  // Opens the image and the training data, burning vector areas onto the image's grid. ok, or
  // the status with *error naming the file or option. raster_init() is called here.
  Status open(const RasterTrainingSource &source, std::string *error);

  // Facts about the vector areas that change what is trained (features outside the image, pixels
  // claimed by two classes), each as one line starting "note: "; none for a label raster.
  std::vector<std::string> notes() const;

  // Reads every valid pixel (none of its bands at nodata or not finite) with a class, in raster
  // order, into the draw of options (its cap, seed and class limit): classes by increasing
  // number, named by the vector areas' names, integers when every band used has an integer type,
  // each class's origin the training file (or the image). false with *error (a label that is not
  // an integer class number, a class beyond the limit, no labelled pixel, a read failure), naming
  // the pixel where there is one. Call after a successful open().
  bool read(const FittingOptions &options, TrainingSet *samples, std::string *error) const;

  const RasterInput &image() const { return *image_; }
  const std::vector<int> &bands() const { return bands_; }

 private:
  RasterTrainingSource source_;
  std::unique_ptr<RasterInput> image_, labels_;
  std::unique_ptr<VectorAreas> areas_;  // burnt strip by strip as read() goes
  std::vector<int> bands_;
};

}  // namespace gmmsig

#endif  // GMMSIG_APPLICATION_TRAINING_TRAINING_H
