// Gathering gmmfit's training samples from text and rasters.
#include "app/gmmfit_samples.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "textio/sample_text.h"

namespace gmmsig {

void Reservoir::add(const double *v, double weight, std::uint64_t index, std::mt19937_64 &rng) {
  ++seen_;
  seen_weight_ += weight;
  if (cap_ == 0 || order_.size() < cap_) {
    order_.push_back(index);
    weights_.push_back(weight);
    values_.insert(values_.end(), v, v + nbands_);
    return;
  }
  const std::uint64_t j = rng() % seen_;  // the bias of % over 2^64 is negligible here
  if (j >= cap_) return;
  const std::size_t slot = static_cast<std::size_t>(j);
  order_[slot] = index;
  weights_[slot] = weight;
  std::copy(v, v + nbands_, values_.begin() + static_cast<std::ptrdiff_t>(slot * nbands_));
}

void Reservoir::finish() {
  std::vector<std::size_t> perm(order_.size());
  for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::sort(perm.begin(), perm.end(),
            [&](std::size_t a, std::size_t b) { return order_[a] < order_[b]; });
  std::vector<double> values(values_.size()), weights(weights_.size());
  std::vector<std::uint64_t> order(order_.size());
  for (std::size_t i = 0; i < perm.size(); ++i) {
    std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(perm[i] * nbands_), nbands_,
                values.begin() + static_cast<std::ptrdiff_t>(i * nbands_));
    weights[i] = weights_[perm[i]];
    order[i] = order_[perm[i]];
  }
  values_.swap(values);
  weights_.swap(weights);
  order_.swap(order);
}

void Reservoir::swap_samples(std::size_t i, std::size_t j) {
  std::swap_ranges(row(i), row(i) + nbands_, row(j));
  std::swap(weights_[i], weights_[j]);
  std::swap(order_[i], order_[j]);
}

bool spread_seeds(Reservoir *r, int nsubclasses) {
  const std::size_t n = r->size();
  if (nsubclasses < 2 || n < 2) return false;
  const std::size_t bytes = static_cast<std::size_t>(r->nbands()) * sizeof(double);
  const auto vector_of = [&](std::size_t i) {
    return std::string_view(reinterpret_cast<const char *>(r->row(i)), bytes);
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
  const std::size_t d = repeated.size();
  for (std::size_t i = 0; i < d; ++i)
    r->swap_samples(seeds[repeated[i]], candidates[i * candidates.size() / d]);
  return true;
}

namespace {

bool all_integers(const Reservoir &r) {
  for (std::size_t i = 0; i < r.size(); ++i)
    for (int b = 0; b < r.nbands(); ++b)
      if (r.row(i)[b] != std::floor(r.row(i)[b])) return false;
  return true;
}

Reservoir &reservoir_of(FitSamples *samples, long cls, std::size_t cap) {
  auto it = samples->classes.find(cls);
  if (it == samples->classes.end())
    it = samples->classes.emplace(cls, Reservoir(samples->nbands, cap)).first;
  return it->second;
}

}  // namespace

bool collect_text(const FitOptions &o, std::FILE *text, FitSamples *samples, std::string *error) {
  std::string bytes;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, text)) > 0) bytes.append(buf, n);
  if (std::ferror(text)) {
    *error = o.input.path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  SampleTable table;
  TextError text_error;
  if (!parse_sample_text(bytes.data(), bytes.size(),
                         {o.input.class_column, o.input.weight_column}, &table, &text_error)) {
    *error = format_text_error(o.input.path, text_error);
    return false;
  }
  std::string().swap(bytes);
  samples->nbands = table.nbands;
  std::mt19937_64 rng(o.seed);
  const std::size_t cap = static_cast<std::size_t>(o.max_samples);
  for (std::size_t r = 0; r < table.rows(); ++r) {
    const long cls = table.classes.empty() ? 1 : table.classes[r];
    reservoir_of(samples, cls, cap)
        .add(&table.values[r * table.nbands], table.weights.empty() ? 1.0 : table.weights[r], r,
             rng);
  }
  samples->integers = true;
  for (auto &kv : samples->classes) {
    kv.second.finish();
    samples->integers = samples->integers && all_integers(kv.second);
  }
  samples->lines = std::move(table.lines);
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
  const int strip = static_cast<int>(std::max<long long>(
      1, std::min<long long>(image.height(), (1LL << 22) / (static_cast<long long>(width) * nb))));
  std::vector<double> pixels(static_cast<std::size_t>(strip) * width * nb);
  std::vector<unsigned char> valid(static_cast<std::size_t>(strip) * width);
  std::vector<double> labels(training ? static_cast<std::size_t>(strip) * width : 0);
  std::vector<unsigned char> labelled(labels.size());
  std::mt19937_64 rng(o.seed);
  const std::size_t cap = static_cast<std::size_t>(o.max_samples);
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
        // The range of text class numbers: a 32-bit int.
        if (label != std::floor(label) || label < -2147483648.0 || label > 2147483647.0) {
          std::ostringstream msg;
          msg << o.training << ": pixel (" << p % width + 1 << ", " << row + p / width + 1
              << ") holds " << label << ", which is not an integer class number";
          *error = msg.str();
          return false;
        }
        cls = static_cast<long>(label);
      }
      reservoir_of(samples, cls, cap)
          .add(&pixels[p * nb], 1.0,
               static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(width) + p, rng);
    }
  }
  if (samples->classes.empty()) {
    *error = training || areas ? o.training + ": no labelled pixel with valid image values"
                               : o.input.path + ": every pixel is nodata";
    return false;
  }
  if (areas)
    for (std::size_t n = 0; n < areas->names.size(); ++n)
      samples->names[static_cast<long>(n + 1)] = areas->names[n];
  for (auto &kv : samples->classes) kv.second.finish();
  return true;
}

}  // namespace gmmsig
