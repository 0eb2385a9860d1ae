// Training samples from a raster: opening the image and the training data, and reading the
// labelled pixels strip by strip into the fitting library's draw.
#include "application/training/training.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "io/textio/band_list.h"
#include "io/textio/table_reader.h"  // is_class_number

namespace gmmsig {

RasterTraining::Status RasterTraining::open(const RasterTrainingSource &s, std::string *error) {
  source_ = s;
  image_.reset();
  labels_.reset();
  areas_.reset();
  raster_init();
  std::string why;
  image_ = open_input_raster(s.image, &why);
  if (!image_) {
    *error = s.image + ": " + why;
    return input;
  }
  bands_.clear();
  if (!s.bands_given) {
    for (int b = 1; b <= image_->band_count(); ++b) bands_.push_back(b);
  } else if (!parse_band_ranges(s.bands, image_->band_count(), &bands_, &why)) {
    *error = s.names.bands + ": " + why;
    return usage;
  }
  if (!s.training.empty() && is_vector_source(s.training)) {
    if (s.class_field.empty()) {
      *error = s.training + ": training vectors need " + s.names.class_field;
      return usage;
    }
    VectorTrainingOptions options;
    options.class_field = s.class_field;
    options.layer = s.layer;
    options.all_touched = s.all_touched;
    areas_ = VectorAreas::open(s.training, *image_, options, &why);
    if (!areas_) {
      *error = why;
      return input;
    }
  } else if (!s.training.empty()) {
    if (!s.class_field.empty() || !s.layer.empty() || s.all_touched) {
      *error = s.names.class_field + ", " + s.names.layer + " and " + s.names.all_touched +
               " apply to vector training only; " + s.training + " is not a vector source";
      return usage;
    }
    labels_ = open_input_raster(s.training, &why);
    if (!labels_) {
      *error = s.training + ": " + why;
      return input;
    }
    // On the image's grid, as gmmaccuracy asks of a reference raster.
    if (!same_grid(*image_, s.image, *labels_, s.training, error)) return input;
  }
  return ok;
}

std::vector<std::string> RasterTraining::notes() const {
  std::vector<std::string> out;
  if (!areas_) return out;
  const VectorTraining &areas = areas_->summary();
  if (areas.features_outside > 0)
    out.push_back("note: " + std::to_string(areas.features_outside) + " of " +
                  std::to_string(areas.features) + " training features lie outside " +
                  source_.image);
  if (areas.conflicting_pixels > 0)
    out.push_back("note: " + std::to_string(areas.conflicting_pixels) +
                  " pixels claimed by training features of different classes are left unlabelled");
  return out;
}

bool RasterTraining::read(const FittingOptions &o, TrainingSet *samples, std::string *error) const {
  const RasterInput &image = *image_;
  const RasterInput *training = labels_.get();
  VectorAreas *areas = areas_.get();
  const int nb = static_cast<int>(bands_.size());
  bool integers = true;
  for (int b : bands_) integers = integers && image.integer_band(b);

  const int width = image.width();
  // Strips of about 2 MiB of pixels, so that each is still in the cache when its pixels are taken;
  // a row wider than that is read one window of columns at a time, so memory stays bounded
  // whatever the width. Pixels are taken in raster order either way.
  const long long budget = 1LL << 18;  // pixel values a window holds
  const long long row_values = static_cast<long long>(width) * nb;
  const int strip = static_cast<int>(
      std::max<long long>(1, std::min<long long>(image.height(), budget / row_values)));
  const int cols =
      row_values <= budget ? width : static_cast<int>(std::max<long long>(1, budget / nb));
  std::vector<double> pixels(static_cast<std::size_t>(strip) * cols * nb);
  std::vector<unsigned char> valid(static_cast<std::size_t>(strip) * cols);
  std::vector<double> labels(training ? static_cast<std::size_t>(strip) * cols : 0);
  std::vector<unsigned char> labelled(labels.size());
  // Vector areas burn whole rows (their own strips); a wide row is taken a window at a time.
  std::vector<std::int32_t> burnt(areas ? static_cast<std::size_t>(strip) * width : 0);
  TrainingDraw draw(nb, o);
  std::vector<WideBlockReads::Input> inputs{{&image, bands_}};
  if (training) inputs.push_back({training, {1}});
  const WideBlockReads wide(inputs, cols);
  const std::size_t max_classes = o.max_classes;
  std::string why;
  for (int row = 0; row < image.height(); row += strip) {
    const int nrows = std::min(strip, image.height() - row);
    if (areas && !areas->burn_rows(row, nrows, burnt.data(), error)) return false;
    for (int col = 0; col < width; col += cols) {
      const int ncols = std::min(cols, width - col);
      if (!image.read_window(bands_, col, row, ncols, nrows, pixels.data(), valid.data(), &why)) {
        *error = source_.image + ": " + why;
        return false;
      }
      if (training && !training->read_label_window(col, row, ncols, nrows, labels.data(),
                                                   labelled.data(), &why)) {
        *error = source_.training + ": " + why;
        return false;
      }
      const std::size_t n = static_cast<std::size_t>(nrows) * ncols;
      for (std::size_t p = 0; p < n; ++p) {
        if (!valid[p]) continue;
        // The pixel's column and row in the raster.
        const std::size_t x = col + p % ncols, y = row + p / ncols;
        long cls = 1;
        if (areas) {
          cls = burnt[(y - row) * width + x];
          if (cls == 0) continue;
        } else if (training) {
          const double label = labels[p];
          if (!labelled[p] || label == 0.0) continue;
          // Every 32-bit int is a class number, as in a text class column.
          if (!is_class_number(label)) {
            std::ostringstream msg;
            msg << source_.training << ": pixel (" << x + 1 << ", " << y + 1 << ") holds " << label
                << ", which is not an integer class number";
            *error = msg.str();
            return false;
          }
          cls = static_cast<long>(label);
        }
        if (!draw.accepts(cls)) {
          std::ostringstream msg;
          msg << source_.training << ": pixel (" << x + 1 << ", " << y + 1 << ") holds class "
              << cls << ", which would be class " << max_classes + 1 << "; at most " << max_classes
              << " distinct classes are allowed (" << source_.names.max_classes << ")";
          *error = msg.str();
          return false;
        }
        draw.add(cls, &pixels[p * nb], 1.0,
                 static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(width) + x);
      }
    }
  }
  *samples = draw.finish();
  samples->integers = integers;
  if (areas && !areas->any_pixel()) {
    *error = areas->no_pixel_message();
    return false;
  }
  // A class drawn in the training areas that got no pixel would vanish from the set in silence.
  if (areas && !areas->classes_without_pixels().empty()) {
    *error = source_.training + ": ";
    for (const std::string &c : areas->classes_without_pixels())
      *error += (error->back() == ' ' ? "" : "; ") + c;
    return false;
  }
  if (samples->classes.empty()) {
    *error = training || areas ? source_.training + ": no labelled pixel with valid image values"
                               : source_.image + ": every pixel is nodata";
    return false;
  }
  for (TrainingClass &c : samples->classes) {
    c.origin = source_.training.empty() ? source_.image : source_.training;
    const std::vector<std::string> *names = areas ? &areas->summary().names : nullptr;
    if (names && c.number >= 1 && static_cast<std::size_t>(c.number) <= names->size())
      c.name = (*names)[static_cast<std::size_t>(c.number - 1)];
  }
  return true;
}

}  // namespace gmmsig
