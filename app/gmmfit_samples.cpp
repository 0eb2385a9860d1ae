// Gathering gmmfit's training samples from text and rasters.
#include "app/gmmfit_samples.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "io/textio/sample_reader.h"

namespace gmmsig {
namespace {

bool all_integers(const Reservoir &r) {
  for (std::size_t i = 0; i < r.size(); ++i)
    for (int b = 0; b < r.nbands(); ++b)
      if (r.row(i)[b] != std::floor(r.row(i)[b])) return false;
  return true;
}

}  // namespace

bool collect_text(const FitOptions &o, std::FILE *text, FitSamples *samples, std::string *error) {
  TextReadOptions options = text_read_options(o.input);
  options.class_column = o.input.class_column;
  options.weight_column = o.input.weight_column;
  options.max_classes = static_cast<std::size_t>(o.max_classes);
  SampleReader reader;
  if (!reader.open_stream(text, options)) {
    *error = format_text_error(o.input.path, reader.error());
    return false;
  }
  samples->nbands = reader.layout().nbands();
  // Reservoirs are keyed by class index while reading: whether the class column holds numbers
  // or names is known only at the end. Indexed by line, so messages can name a class's line.
  ClassReservoirs by_index(samples->nbands, static_cast<std::size_t>(o.max_samples), o.seed);
  std::map<long, double> seen_weight;
  TextRow row;
  while (reader.next(&row)) {
    by_index.add(row.class_index, row.values, row.weight, static_cast<std::uint64_t>(row.line));
    seen_weight[row.class_index] += row.weight;
  }
  if (!reader.ok()) {
    *error = format_text_error(o.input.path, reader.error());
    return false;
  }
  const std::vector<TextClass> classes = reader.classes();
  for (auto &kv : by_index.take()) {
    const long index = kv.first;
    const long number = index < 0 ? 1 : classes[static_cast<std::size_t>(index)].number;
    if (index >= 0 && !classes[static_cast<std::size_t>(index)].name.empty())
      samples->names[number] = classes[static_cast<std::size_t>(index)].name;
    samples->seen_weight[number] = seen_weight[index];
    Reservoir &r = samples->classes.emplace(number, std::move(kv.second)).first->second;
    r.finish();
    samples->integers = samples->integers && all_integers(r);
  }
  return true;
}

bool collect_raster(const FitOptions &o, const FitInputs &in, FitSamples *samples,
                    std::string *error) {
  const RasterInput &image = *in.image;
  const RasterInput *training = in.training.get();
  const VectorTraining *areas = in.areas.get();
  const int nb = static_cast<int>(in.bands.size());
  samples->nbands = nb;
  samples->integers = true;
  for (int b : in.bands) samples->integers = samples->integers && image.integer_band(b);

  const int width = image.width();
  // Strips of about 2 MiB of pixels, so that each is still in the cache when its pixels are taken.
  const int strip = static_cast<int>(std::max<long long>(
      1, std::min<long long>(image.height(), (1LL << 18) / (static_cast<long long>(width) * nb))));
  std::vector<double> pixels(static_cast<std::size_t>(strip) * width * nb);
  std::vector<unsigned char> valid(static_cast<std::size_t>(strip) * width);
  std::vector<double> labels(training ? static_cast<std::size_t>(strip) * width : 0);
  std::vector<unsigned char> labelled(labels.size());
  ClassReservoirs reservoirs(nb, static_cast<std::size_t>(o.max_samples), o.seed);
  const std::size_t max_classes = static_cast<std::size_t>(o.max_classes);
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
      if (max_classes > 0 && reservoirs.size() >= max_classes &&
          reservoirs.classes().find(cls) == reservoirs.end()) {
        std::ostringstream msg;
        msg << o.training << ": pixel (" << p % width + 1 << ", " << row + p / width + 1
            << ") holds class " << cls << ", which would be class " << max_classes + 1
            << "; at most " << max_classes << " distinct classes are allowed (--max-classes)";
        *error = msg.str();
        return false;
      }
      reservoirs.add(cls, &pixels[p * nb], 1.0,
                     static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(width) + p);
    }
  }
  samples->classes = reservoirs.take();
  if (samples->classes.empty()) {
    *error = training || areas ? o.training + ": no labelled pixel with valid image values"
                               : o.input.path + ": every pixel is nodata";
    return false;
  }
  if (areas)
    for (std::size_t n = 0; n < areas->names.size(); ++n)
      samples->names[static_cast<long>(n + 1)] = areas->names[n];
  for (auto &kv : samples->classes) {
    kv.second.finish();
    // Every pixel weighs 1, so the weight seen is the count offered (exact below 2^53).
    samples->seen_weight[kv.first] = static_cast<double>(kv.second.seen());
  }
  return true;
}

bool spread_seeds(ClassData *data, int nbands, int nsubclasses) {
  const std::size_t n = static_cast<std::size_t>(data->nsamples);
  if (nsubclasses < 2 || n < 2) return false;
  const std::size_t bytes = static_cast<std::size_t>(nbands) * sizeof(double);
  const auto vector_of = [&](std::size_t i) {
    return std::string_view(reinterpret_cast<const char *>(data->samples[i]), bytes);
  };
  // The seeded positions, computed as the seeding does: sample (int)(k * period).
  const double period = static_cast<double>(n - 1) / (nsubclasses - 1);
  std::vector<std::size_t> seeds(static_cast<std::size_t>(nsubclasses));
  std::vector<unsigned char> seeded(n, 0);
  std::unordered_set<std::string_view> held;
  std::vector<std::size_t> repeated;  // seeds (by k) whose vector an earlier seed holds
  for (int k = 0; k < nsubclasses; ++k) {
    seeds[k] = static_cast<std::size_t>(static_cast<int>(k * period));
    seeded[seeds[k]] = 1;
    if (!held.insert(vector_of(seeds[k])).second) repeated.push_back(k);
  }
  if (repeated.empty()) return false;
  std::vector<std::size_t> candidates;  // first occurrences of the vectors no seed holds
  for (std::size_t j = 0; j < n; ++j)
    if (!seeded[j] && held.insert(vector_of(j)).second) candidates.push_back(j);
  if (candidates.size() < repeated.size()) return false;
  // The views above point into the rows; they are not used once rows move.
  const std::size_t d = repeated.size();
  for (std::size_t i = 0; i < d; ++i) {
    const std::size_t a = seeds[repeated[i]], b = candidates[i * candidates.size() / d];
    std::swap_ranges(data->samples[a], data->samples[a] + nbands, data->samples[b]);
    std::swap(data->weights[a], data->weights[b]);
  }
  return true;
}

}  // namespace gmmsig
