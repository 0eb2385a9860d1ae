// Gathering gmmfit's training samples from text and rasters.
#include "app/gmmfit_samples.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "io/textio/sample_reader.h"

namespace gmmsig {

bool collect_text(const FitOptions &o, std::FILE *text, TrainingSet *samples, std::string *error) {
  TextReadOptions options = text_read_options(o.input);
  options.class_column = o.input.class_column;
  options.weight_column = o.input.weight_column;
  options.max_classes = o.fit.max_classes;
  SampleReader reader;
  if (!reader.open_stream(text, options)) {
    *error = format_text_error(o.input.path, reader.error());
    return false;
  }
  // Classes are keyed by class index while reading: whether the class column holds numbers or
  // names is known only at the end. Indexed by line, so messages can name a class's line.
  TrainingDraw draw(reader.layout().nbands(), o.fit);
  TextRow row;
  while (reader.next(&row))
    draw.add(row.class_index, row.values, row.weight, static_cast<std::uint64_t>(row.line));
  if (!reader.ok()) {
    *error = format_text_error(o.input.path, reader.error());
    return false;
  }
  *samples = draw.finish();
  const std::vector<TextClass> classes = reader.classes();
  for (TrainingClass &c : samples->classes) {
    const long index = c.number;
    c.number = index < 0 ? 1 : classes[static_cast<std::size_t>(index)].number;
    if (index >= 0) c.name = classes[static_cast<std::size_t>(index)].name;
    c.origin = o.input.path + ":" + std::to_string(c.samples.first_index());
  }
  std::sort(samples->classes.begin(), samples->classes.end(),
            [](const TrainingClass &a, const TrainingClass &b) { return a.number < b.number; });
  return true;
}

bool collect_raster(const FitOptions &o, const FitInputs &in, TrainingSet *samples,
                    std::string *error) {
  const RasterInput &image = *in.image;
  const RasterInput *training = in.training.get();
  const VectorTraining *areas = in.areas.get();
  const int nb = static_cast<int>(in.bands.size());
  bool integers = true;
  for (int b : in.bands) integers = integers && image.integer_band(b);

  const int width = image.width();
  // Strips of about 2 MiB of pixels, so that each is still in the cache when its pixels are taken.
  const int strip = static_cast<int>(std::max<long long>(
      1, std::min<long long>(image.height(), (1LL << 18) / (static_cast<long long>(width) * nb))));
  std::vector<double> pixels(static_cast<std::size_t>(strip) * width * nb);
  std::vector<unsigned char> valid(static_cast<std::size_t>(strip) * width);
  std::vector<double> labels(training ? static_cast<std::size_t>(strip) * width : 0);
  std::vector<unsigned char> labelled(labels.size());
  TrainingDraw draw(nb, o.fit);
  const std::size_t max_classes = o.fit.max_classes;
  std::string why;
  for (int row = 0; row < image.height(); row += strip) {
    const int nrows = std::min(strip, image.height() - row);
    if (!image.read_rows(in.bands, row, nrows, pixels.data(), valid.data(), &why)) {
      *error = o.input.path + ": " + why;
      return false;
    }
    if (training && !training->read_rows({1}, row, nrows, labels.data(), labelled.data(), &why)) {
      *error = o.training + ": " + why;
      return false;
    }
    const std::size_t n = static_cast<std::size_t>(nrows) * width;
    for (std::size_t p = 0; p < n; ++p) {
      if (!valid[p]) continue;
      long cls = 1;
      if (areas) {
        cls = areas->labels[static_cast<std::size_t>(row) * width + p];
        if (cls == 0) continue;
      } else if (training) {
        const double label = labels[p];
        if (!labelled[p] || label == 0.0) continue;
        // Every 32-bit int is a class number, as in a text class column.
        if (label != std::floor(label) || label < -2147483648.0 || label > 2147483647.0) {
          std::ostringstream msg;
          msg << o.training << ": pixel (" << p % width + 1 << ", " << row + p / width + 1
              << ") holds " << label << ", which is not an integer class number";
          *error = msg.str();
          return false;
        }
        cls = static_cast<long>(label);
      }
      if (!draw.accepts(cls)) {
        std::ostringstream msg;
        msg << o.training << ": pixel (" << p % width + 1 << ", " << row + p / width + 1
            << ") holds class " << cls << ", which would be class " << max_classes + 1
            << "; at most " << max_classes << " distinct classes are allowed (--max-classes)";
        *error = msg.str();
        return false;
      }
      draw.add(cls, &pixels[p * nb], 1.0,
               static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(width) + p);
    }
  }
  *samples = draw.finish();
  samples->integers = integers;
  if (samples->classes.empty()) {
    *error = training || areas ? o.training + ": no labelled pixel with valid image values"
                               : o.input.path + ": every pixel is nodata";
    return false;
  }
  for (TrainingClass &c : samples->classes) {
    c.origin = o.training.empty() ? o.input.path : o.training;
    if (areas && c.number >= 1 && static_cast<std::size_t>(c.number) <= areas->names.size())
      c.name = areas->names[static_cast<std::size_t>(c.number - 1)];
  }
  return true;
}

}  // namespace gmmsig
