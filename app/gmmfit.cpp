// gmmfit: estimates class signatures from delimited text or a raster and writes a signature-set
// file. One estimation per class; samples are capped per class by a seeded draw so that large
// scenes stay fast.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "app/cli_common.h"
#include "estimate/subcluster.h"
#include "rasterio/raster.h"
#include "sigset/sigfile.h"  // GMMSIG_MAX_NBANDS
#include "sigset/sigset.h"
#include "textio/sample_text.h"

namespace gmmsig {
namespace {

struct FitOptions {
  std::string input, output, format = "auto";
  std::string class_column, weight_column, bands, training;
  long long max_samples = 50000;
  std::uint64_t seed = 1;
  int subclasses = 12;
  int order = 0;
  bool diagonal = false;
  double cov_floor = -1.0;  // negative: the default of the data (see --cov-floor)
  std::string title = "gmmfit signature set";
  bool verbose = false, quiet = false;
};

// The samples of one class, capped by reservoir sampling. Entries keep the index at which they
// came (raster pixel or text row) and are put back in that order, so the evenly spaced seeding of
// the estimation sees the samples in their source order.
class Reservoir {
 public:
  Reservoir(int nbands, std::size_t cap) : nbands_(nbands), cap_(cap) {}

  template <typename Rng>
  void add(const double *v, double weight, std::uint64_t index, Rng &rng) {
    ++seen_;
    std::size_t slot;
    if (cap_ == 0 || order_.size() < cap_) {
      slot = order_.size();
      order_.push_back(index);
      weights_.push_back(weight);
      values_.insert(values_.end(), v, v + nbands_);
    } else {
      const std::uint64_t j = rng() % seen_;  // the bias of % over 2^64 is negligible here
      if (j >= cap_) return;
      slot = static_cast<std::size_t>(j);
      order_[slot] = index;
      weights_[slot] = weight;
      std::copy(v, v + nbands_, values_.begin() + static_cast<std::ptrdiff_t>(slot * nbands_));
    }
  }

  // Sorts the kept samples back into source order.
  void finish() {
    std::vector<std::size_t> perm(order_.size());
    for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    std::sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) {
      return order_[a] < order_[b];
    });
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

  std::size_t size() const { return order_.size(); }
  std::uint64_t seen() const { return seen_; }
  const double *row(std::size_t i) const { return values_.data() + i * nbands_; }
  double weight(std::size_t i) const { return weights_[i]; }
  std::uint64_t first_index() const { return order_.empty() ? 0 : order_.front(); }

 private:
  int nbands_;
  std::size_t cap_;
  std::uint64_t seen_ = 0;
  std::vector<double> values_, weights_;
  std::vector<std::uint64_t> order_;
};

using Classes = std::map<long, Reservoir>;

struct Failure {
  int status;
  std::string message;
};

bool all_integers(const Reservoir &r, int nbands) {
  for (std::size_t i = 0; i < r.size(); ++i)
    for (int b = 0; b < nbands; ++b)
      if (r.row(i)[b] != std::floor(r.row(i)[b])) return false;
  return true;
}

// Text input: every row goes to the reservoir of its class (class 1 without a class column).
bool collect_text(const FitOptions &o, int *nbands, Classes *classes, bool *integers,
                  std::vector<long> *lines, Failure *fail) {
  SampleTable table;
  TextError error;
  if (!read_sample_file(o.input, {o.class_column, o.weight_column}, &table, &error)) {
    *fail = {kExitInput, format_text_error(o.input, error)};
    return false;
  }
  *nbands = table.nbands;
  std::mt19937_64 rng(o.seed);
  const std::size_t cap = static_cast<std::size_t>(o.max_samples);
  for (std::size_t r = 0; r < table.rows(); ++r) {
    const long cls = table.classes.empty() ? 1 : table.classes[r];
    auto it = classes->find(cls);
    if (it == classes->end()) it = classes->emplace(cls, Reservoir(table.nbands, cap)).first;
    it->second.add(&table.values[r * table.nbands], table.weights.empty() ? 1.0 : table.weights[r],
                   r, rng);
  }
  *integers = true;
  for (auto &kv : *classes) {
    kv.second.finish();
    *integers = *integers && all_integers(kv.second, table.nbands);
  }
  *lines = std::move(table.lines);
  return true;
}

// Raster input: valid pixels (no band at nodata) go to the reservoir of their training label, or
// all to class 1 without a training raster. Read strip by strip.
bool collect_raster(const FitOptions &o, int *nbands, Classes *classes, bool *integers,
                    Failure *fail) {
  raster_init();
  std::string error;
  std::unique_ptr<RasterInput> image = RasterInput::open(o.input, &error);
  if (!image) {
    *fail = {kExitInput, o.input + ": " + error};
    return false;
  }
  std::vector<int> bands;
  if (o.bands.empty()) {
    for (int b = 1; b <= image->band_count(); ++b) bands.push_back(b);
  } else if (!parse_band_list(o.bands, image->band_count(), &bands, &error)) {
    *fail = {kExitUsage, "--bands: " + error};
    return false;
  }
  std::unique_ptr<RasterInput> training;
  if (!o.training.empty()) {
    training = RasterInput::open(o.training, &error);
    if (!training) {
      *fail = {kExitInput, o.training + ": " + error};
      return false;
    }
    if (training->width() != image->width() || training->height() != image->height()) {
      *fail = {kExitInput, o.training + ": the training raster is " +
                               std::to_string(training->width()) + " x " +
                               std::to_string(training->height()) + " pixels, the image " +
                               std::to_string(image->width()) + " x " +
                               std::to_string(image->height())};
      return false;
    }
  }
  const int nb = static_cast<int>(bands.size());
  *nbands = nb;
  *integers = true;
  for (int b : bands) *integers = *integers && image->integer_band(b);

  const int width = image->width();
  const int strip = static_cast<int>(std::max<long long>(
      1, std::min<long long>(image->height(), (1LL << 22) / (static_cast<long long>(width) * nb))));
  std::vector<double> pixels(static_cast<std::size_t>(strip) * width * nb);
  std::vector<unsigned char> valid(static_cast<std::size_t>(strip) * width);
  std::vector<double> labels(training ? static_cast<std::size_t>(strip) * width : 0);
  std::vector<unsigned char> labelled(labels.size());
  std::mt19937_64 rng(o.seed);
  const std::size_t cap = static_cast<std::size_t>(o.max_samples);
  for (int row = 0; row < image->height(); row += strip) {
    const int nrows = std::min(strip, image->height() - row);
    if (!image->read_rows(bands, row, nrows, pixels.data(), valid.data(), &error)) {
      *fail = {kExitInput, o.input + ": " + error};
      return false;
    }
    if (training &&
        !training->read_rows({1}, row, nrows, labels.data(), labelled.data(), &error)) {
      *fail = {kExitInput, o.training + ": " + error};
      return false;
    }
    const std::size_t n = static_cast<std::size_t>(nrows) * width;
    for (std::size_t p = 0; p < n; ++p) {
      if (!valid[p]) continue;
      long cls = 1;
      if (training) {
        const double label = labels[p];
        if (!labelled[p] || label == 0.0) continue;
        if (label != std::floor(label) || std::fabs(label) > 2147483647.0) {
          std::ostringstream msg;
          msg << o.training << ": pixel (" << p % width + 1 << ", " << row + p / width + 1
              << ") holds " << label << ", which is not an integer class number";
          *fail = {kExitInput, msg.str()};
          return false;
        }
        cls = static_cast<long>(label);
      }
      auto it = classes->find(cls);
      if (it == classes->end()) it = classes->emplace(cls, Reservoir(nb, cap)).first;
      it->second.add(&pixels[p * nb], 1.0,
                     static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(width) + p, rng);
    }
  }
  if (classes->empty()) {
    *fail = {kExitInput, (training ? o.training : o.input) +
                             (training ? ": no labelled pixel with valid image values"
                                       : ": every pixel is nodata")};
    return false;
  }
  for (auto &kv : *classes) kv.second.finish();
  return true;
}

// Parameters of one subclass and the most subclasses n samples support, as the estimation
// computes them; used to start no higher than it would accept.
int starting_cap(int nbands, std::size_t nsamples, bool full) {
  const long long k = full ? static_cast<long long>((nbands + 1) + (nbands + 1) * 0.5 * nbands)
                           : 2LL * nbands + 1;
  const long long bound = (static_cast<long long>(nbands) * static_cast<long long>(nsamples) + 1) /
                              k -
                          1;
  return static_cast<int>(std::min<long long>(bound / 2, 1 << 20));
}

// Where a class's first sample came from, for messages.
std::string origin(const FitOptions &o, InputKind kind, const Reservoir &r,
                   const std::vector<long> &lines) {
  if (kind == InputKind::text && !lines.empty())
    return o.input + ":" + std::to_string(lines[r.first_index()]);
  return o.training.empty() ? o.input : o.training;
}

// True when every kept subclass has a finite weight, means and covariance. A band without
// variance and no covariance floor leave the estimation singular covariances, and its model then
// holds values that are not numbers; written out, it would pass for a signature set.
bool finite_model(const ClassSig &C, int nbands) {
  for (int k = 0; k < C.nsubclasses; ++k) {
    const SubSig &sub = C.subsigs[k];
    if (!std::isfinite(sub.pi)) return false;
    for (int i = 0; i < nbands; ++i) {
      if (!std::isfinite(sub.means[i])) return false;
      for (int j = 0; j < nbands; ++j)
        if (!std::isfinite(sub.covar[i][j])) return false;
    }
  }
  return true;
}

int fit(const FitOptions &o, std::ostream &err) {
  InputKind kind;
  input_kind(o.format, o.input, &kind);
  if (kind == InputKind::raster && (!o.class_column.empty() || !o.weight_column.empty())) {
    err << "gmmfit: --class-column and --weight-column apply to text input only\n";
    return kExitUsage;
  }
  if (kind == InputKind::text && (!o.bands.empty() || !o.training.empty())) {
    err << "gmmfit: --bands and --training apply to raster input only\n";
    return kExitUsage;
  }
  int nbands = 0;
  bool integers = false;
  Classes classes;
  std::vector<long> lines;
  Failure fail{kExitOk, ""};
  const bool ok = kind == InputKind::text
                      ? collect_text(o, &nbands, &classes, &integers, &lines, &fail)
                      : collect_raster(o, &nbands, &classes, &integers, &fail);
  if (!ok) {
    err << "gmmfit: " << fail.message << "\n";
    return fail.status;
  }
  if (nbands > GMMSIG_MAX_NBANDS) {
    err << "gmmfit: " << o.input << ": " << nbands << " bands; a signature-set file holds at most "
        << GMMSIG_MAX_NBANDS << "\n";
    return kExitInput;
  }
  const double floor = o.cov_floor >= 0.0 ? o.cov_floor : (integers ? 1.0 / 12.0 : 0.0);
  const bool full = !o.diagonal;

  // Every class is checked before the first estimation, so a refused input costs no time.
  for (const auto &kv : classes) {
    const Reservoir &r = kv.second;
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) sum += r.weight(i);
    if (starting_cap(nbands, r.size(), full) < 1) {
      err << "gmmfit: " << origin(o, kind, r, lines) << ": class " << kv.first << " has "
          << r.size() << " samples, too few for one " << (full ? "full" : "diagonal")
          << " Gaussian over " << nbands << " bands\n";
      return kExitInput;
    }
    if (!(sum > 0.0)) {
      err << "gmmfit: " << origin(o, kind, r, lines) << ": class " << kv.first
          << " has no sample with a positive weight\n";
      return kExitInput;
    }
    if (!std::isfinite(sum)) {
      err << "gmmfit: " << origin(o, kind, r, lines) << ": the weights of class " << kv.first
          << " add up to more than the largest double\n";
      return kExitInput;
    }
    if (r.size() > static_cast<std::size_t>(INT32_MAX / std::max(nbands, 1))) {
      err << "gmmfit: class " << kv.first << " has too many samples; use --max-samples\n";
      return kExitInput;
    }
  }

  SigSet set;
  I_InitSigSet(&set);
  I_SigSetNBands(&set, nbands);
  I_SetSigTitle(&set, o.title.c_str());
  clusterMessageVerboseLevel = o.verbose ? 2 : 0;
  const int nclasses = static_cast<int>(classes.size());
  int index = 0;
  int status = kExitOk;
  for (const auto &kv : classes) {
    const Reservoir &r = kv.second;
    const auto start_time = std::chrono::steady_clock::now();
    const int cap = starting_cap(nbands, r.size(), full);
    int start = std::max(o.subclasses, o.order);
    if (start > cap) {
      if (!o.quiet)
        err << "gmmfit: class " << kv.first << ": " << r.size() << " samples support at most "
            << cap << " starting subclasses\n";
      start = cap;
    }
    ClassSig *cls = I_NewClassSig(&set);
    cls->classnum = kv.first;
    I_SetClassTitle(cls, ("class " + std::to_string(kv.first)).c_str());
    for (int k = 0; k < start; ++k) I_NewSubSig(&set, cls);
    ClassData *data = I_AllocClassData(&set, cls, static_cast<int>(r.size()));
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::copy_n(r.row(i), nbands, data->samples[i]);
      data->weights[i] = r.weight(i);
      sum += r.weight(i);  // in sample order, as the weights are stored
    }
    data->weight_sum = sum;
    int max_nsubclasses = 0;
    const int desired = std::min(o.order, start);
    const int result = subcluster(&set, index, desired, full ? 1 : 0, floor, &max_nsubclasses);
    cls = &set.classes[index];
    I_DeallocClassData(&set, cls);
    if (result < 0 && result != -2) {
      err << "gmmfit: class " << kv.first << ": the estimation refused the class (status "
          << result << ")\n";
      status = kExitInput;
      break;
    }
    if (!finite_model(*cls, set.nbands)) {
      err << "gmmfit: class " << kv.first << ": the estimate has values that are not numbers"
          << " (a band without variance?); give --cov-floor a positive value\n";
      status = kExitInput;
      break;
    }
    if (!o.quiet) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
      std::ostringstream line;
      line.precision(2);
      line << std::fixed << "gmmfit: class " << index + 1 << " of " << nclasses
           << " (class number " << kv.first << "): " << r.size() << " samples";
      if (r.seen() > r.size()) line << " drawn from " << r.seen();
      line << ", " << cls->nsubclasses << " of " << start << " subclasses kept, " << seconds
           << " s\n";
      err << line.str();
    }
    ++index;
  }
  if (status == kExitOk) {
    std::string error;
    if (!write_signature_file(o.output, set, &error)) {
      err << "gmmfit: " << error << "\n";
      status = kExitOutput;
    }
  }
  release_sigset(&set);
  return status;
}

}  // namespace

int gmmfit_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  FitOptions o;
  CLI::App app{"Estimates the Gaussian-mixture signature of every class of the samples in INPUT\n"
               "(delimited text or a raster) and writes them as a signature-set file.",
               "gmmfit"};
  app.footer(std::string("Text input: one sample per line, values separated by blanks or commas, "
                         "'#' comments,\nan optional header line; every column that is not the "
                         "class or the weight is a band.\nRaster input: any format GDAL reads; a "
                         "pixel is valid when no band used is at nodata.\n") +
             kExitStatusHelp);
  app.set_version_flag("--version", std::string("gmmfit ") + GMMSIG_VERSION);
  app.add_option("INPUT", o.input, "samples: delimited text, or a raster")->required();
  app.add_option("OUTPUT", o.output, "signature-set file to write")->required();
  app.add_option("--input-format", o.format,
                 "text, raster, or auto (.txt .csv .tsv .dat and - are text)")
      ->check(CLI::IsMember({"auto", "text", "raster"}))
      ->capture_default_str();
  app.add_option("--class-column", o.class_column,
                 "text: column (number from 1, or header name) of integer class numbers; one "
                 "class per number (default: all samples are class 1)");
  app.add_option("--weight-column", o.weight_column,
                 "text: column of sample weights >= 0 (default: weight 1)");
  app.add_option("--bands", o.bands, "raster: bands to use, e.g. 1,2,5 (default: all)");
  app.add_option("--training", o.training,
                 "raster: training raster of integer class numbers, same size; 0 and nodata are "
                 "unlabelled; one class per number (default: all valid pixels form class 1)");
  app.add_option("--max-samples", o.max_samples,
                 "at most this many samples per class, drawn at random with --seed; 0 = all")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--seed", o.seed, "seed of the sample draw")->capture_default_str();
  app.add_option("--subclasses", o.subclasses,
                 "starting subclasses per class (lowered to what the samples support)")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--order", o.order,
                 "fixed number of subclasses per class; 0 = chosen by the Rissanen value")
      ->check(CLI::Range(0, 1 << 20))
      ->capture_default_str();
  app.add_flag("--diagonal", o.diagonal, "diagonal covariances instead of full ones");
  app.add_option("--cov-floor", o.cov_floor,
                 "added to every covariance diagonal (default: 1/12 when every sample value is "
                 "an integer, the variance of rounding to integers; otherwise 0)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--title", o.title, "title of the signature set")->capture_default_str();
  app.add_flag("--verbose", o.verbose, "print the estimation's progress lines on standard output");
  app.add_flag("--quiet", o.quiet, "no progress lines on standard error");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (!std::isfinite(o.cov_floor)) {
    err << "gmmfit: --cov-floor must be a finite number\n";
    return kExitUsage;
  }
  return fit(o, err);
}

}  // namespace gmmsig

#ifndef GMMSIG_TOOL_LIBRARY
int main(int argc, char **argv) { return gmmsig::tool_main(argc, argv, gmmsig::gmmfit_run, "gmmfit"); }
#endif
