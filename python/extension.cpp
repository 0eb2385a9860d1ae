// gmmsig._core: the library seen from Python. numpy arrays in and out (float64, C order: taken
// without a copy; other arrays converted once), the interpreter lock released while the library
// fits or scores, memory exhaustion raised as MemoryError, and the library's texts handed back to
// the caller (the package logs them) instead of printed. The pure-Python package gmmsig builds the
// estimators on these few entries; the fit is the fitting library's (fitting_binding.cpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <climits>  // INT_MAX
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>  // std::memcpy
#include <functional>
#include <memory>  // std::unique_ptr
#include <mutex>
#include <string>
#include <sys/stat.h>  // fstat
#include <utility>
#include <vector>

#include "application/classifier/classifier.h"
#include "application/decision/decision.h"
#include "application/fitting/fitting_detail.h"
#include "classify/prepare.h"
#include "classify/scoring.h"
#include "estimate/em_statistics.h"
#include "estimate/estimator.h"
#include "io/output_file/output_file.h"
#include "numerics/elementary/elementary.h"
#include "numerics/parallel/thread_pool.h"
#include "python/fitting_binding.h"
#include "sigset/sigfile.h"
#include "sigset/sigset.h"
#include "storage/alloc_util.h"
#include "storage/status.h"

#include "python/band_record_binding.h"
#include "python/output_file_binding.h"
#ifdef GMMSIG_PYTHON_ACCURACY
#include "python/accuracy_binding.h"
#endif

namespace py = pybind11;

namespace {

using InArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An array argument as float64 in C order, aligned: taken as it is where it already is one, else
// converted (or, when only misaligned, as some unpickled buffers are, copied) once.
InArray take(const py::handle &obj) {
  InArray a = InArray::ensure(obj);
  if (!a) throw py::error_already_set();
  if ((a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0)
    a = InArray::ensure(a.attr("copy")());
  if (!a) throw py::error_already_set();
  return a;
}

// Thread count of a call, by the library's rule (gmmsig_threads): 0 = every core, a negative
// value = the default.
int resolve_threads(int nthreads) { return gmmsig_threads(nthreads); }

// Texts the library hands to a message callback, kept until the interpreter lock is held again.
void collect_message(void *user, const char *text) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text);
}

void release_all(SigSet *S) { gmmsig_sigset_release(S); }

// Prepares S for scoring; warnings go to messages. Raises MemoryError when memory ran out.
void prepare(SigSet *S, int nthreads, std::vector<std::string> *messages) {
  int status;
  {
    py::gil_scoped_release unlocked;
    status = gmmsig_prepare_sigset(S, resolve_threads(nthreads), collect_message, messages);
  }
  if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
}

void require(bool ok, const std::string &message) {
  if (!ok) throw py::value_error(message);
}

// Whether any of the rows handed to note (from any thread) held a value that is not a number or
// an infinity; raise() then raises ValueError, in scikit-learn's words.
class FiniteCheck {
 public:
  void note(const double *row, int nbands) {
    for (int b = 0; b < nbands; ++b) {
      if (std::isnan(row[b])) has_nan_ = true;
      if (std::isinf(row[b])) has_inf_ = true;
    }
  }
  void raise() const {
    if (has_nan_) throw py::value_error("Input X contains NaN.");
    if (has_inf_) throw py::value_error("Input X contains infinity.");
  }

 private:
  std::atomic<bool> has_nan_{false}, has_inf_{false};
};

// A signature set owned by Python, prepared for scoring once it is built or read. Scoring reads
// it only, so several threads may score with one model at the same time.
class Model {
 public:
  Model() { I_InitSigSet(&set_); }
  ~Model() { release_all(&set_); }
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  // classes: per class a dict with "weights" (k), "means" (k, nbands), "covariances"
  // (k, nbands, nbands) and optional "classnum", "title", "classtype".
  Model(int nbands, const py::list &classes, const std::string &title) {
    I_InitSigSet(&set_);
    require(nbands > 0, "nbands must be positive");
    try {
      gmmsig::RecoverableExhaustion recoverable;
      I_SigSetNBands(&set_, nbands);
      I_SetSigTitle(&set_, title.c_str());
      for (const py::handle &item : classes) {
        const py::dict fields = py::reinterpret_borrow<py::dict>(item);
        const InArray weights = take(fields["weights"]), means = take(fields["means"]),
                      covs = take(fields["covariances"]);
        require(weights.ndim() == 1, "weights must be 1-D");
        const py::ssize_t k = weights.shape(0);
        require(means.ndim() == 2 && means.shape(0) == k && means.shape(1) == nbands,
                "means must have shape (n_components, n_features)");
        require(covs.ndim() == 3 && covs.shape(0) == k && covs.shape(1) == nbands &&
                    covs.shape(2) == nbands,
                "covariances must have shape (n_components, n_features, n_features)");
        ClassSig *C = I_NewClassSig(&set_);
        if (fields.contains("classnum")) C->classnum = fields["classnum"].cast<long>();
        if (fields.contains("classtype")) C->classtype = fields["classtype"].cast<int>();
        if (fields.contains("title"))
          I_SetClassTitle(C, fields["title"].cast<std::string>().c_str());
        for (py::ssize_t s = 0; s < k; ++s) {
          SubSig *sub = I_NewSubSig(&set_, C);
          sub->pi = weights.at(s);
          std::copy_n(means.data(s, 0), nbands, sub->means);
          for (int i = 0; i < nbands; ++i) std::copy_n(covs.data(s, i, 0), nbands, sub->covar[i]);
        }
      }
      prepare(&set_, -1, &warnings_);
    } catch (const gmmsig::OutOfMemory &) {
      release_all(&set_);
      throw std::bad_alloc();
    } catch (...) {
      // A refused argument or exhaustion in the preparation: nothing half-built is kept.
      release_all(&set_);
      throw;
    }
  }

  // Reads a signature-set file; the reader's texts (a "get_class" line per class) go to
  // messages.
  static std::unique_ptr<Model> read(const std::string &path, std::vector<std::string> *messages) {
    std::unique_ptr<Model> model(new Model());
    FILE *fd = std::fopen(path.c_str(), "r");
    if (fd == nullptr) raise_os_error(path, errno);
    struct stat st;
    if (fstat(fileno(fd), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::fclose(fd);
      raise_os_error(path, EISDIR);  // IsADirectoryError, not a read error
    }
    int status;
    {
      py::gil_scoped_release unlocked;
      status = gmmsig_read_sigset(fd, &model->set_, collect_message, messages);
      std::fclose(fd);
    }
    if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status == GMMSIG_IO_ERROR) raise_os_error(path, EIO);
    require(status == GMMSIG_OK, path + ": not a signature-set file: a word, number or title " +
                                     "longer than " + std::to_string(GMMSIG_READ_MAX_WORD) +
                                     " bytes");
    const SigSet &S = model->set_;
    require(S.nbands > 0, path + ": no band count (\"nbands:\") in the signature set");
    require(S.nclasses > 0, path + ": no class in the signature set");
    model->prepare_read();
    return model;
  }

  // Writes the set to path in the tagged text format, every number exactly, through the
  // programs' output files: a regular file (or a new one) appears whole or not at all, forced to
  // the disk before it replaces the old one (a symbolic link is followed, so the file it names is
  // replaced); an existing file the user may not write is refused; a path that is not a regular
  // file (a device, a pipe) is written directly. More bands than a file holds (GMMSIG_MAX_NBANDS,
  // the reader's limit) raise ValueError, nothing written. Failures raise OSError naming path.
  // trailer: text written after the set (the band record's line, or nothing).
  void write(const std::string &path, const std::string &trailer = "") const {
    // The reader's limit, refused before any file is touched.
    if (set_.nbands > GMMSIG_MAX_NBANDS)
      throw py::value_error("a signature-set file holds at most " +
                            std::to_string(GMMSIG_MAX_NBANDS) + " bands; the model has " +
                            std::to_string(set_.nbands));
    write_file(path, [&](FILE *fd) { return write_to(fd, trailer); });
  }

  // The class,prior table of this set's classes (gmmfit --write-priors's, by the library's priors
  // writer), one prior per class in set order, replaced whole like the set.
  void write_priors(const std::string &path, const std::vector<double> &priors) const {
    require(static_cast<int>(priors.size()) == set_.nclasses, "one prior per class is needed");
    write_file(path, [&](FILE *fd) {
      errno = 0;
      return gmmsig_write_priors(fd, &set_, priors.data()) == GMMSIG_OK ? GMMSIG_OK
                                                                        : GMMSIG_IO_ERROR;
    });
  }

 private:
  // Writes path through body (GMMSIG_OK or GMMSIG_IO_ERROR with errno set) into an OutputFile and
  // commits it. Raises OSError naming path with the failing step's errno.
  void write_file(const std::string &path, const std::function<int(FILE *)> &body) const {
    gmmsig::OutputFile out(path);
    if (!out.open()) raise_os_error(path, errno ? errno : EIO);
    errno = 0;
    if (body(out.stream()) != GMMSIG_OK) raise_os_error(path, errno ? errno : EIO);
    if (!out.commit()) raise_os_error(path, errno ? errno : EIO);
  }

 public:
  int nbands() const { return set_.nbands; }
  int nclasses() const { return set_.nclasses; }
  std::string title() const { return I_GetSigTitle(&set_); }
  const std::vector<std::string> &warnings() const { return warnings_; }

  // Every class as a dict of arrays, as the constructor takes them, with "precisions" (the
  // inverse covariances) and "log_consts" of the preparation.
  py::list classes() const {
    py::list out;
    const int n = set_.nbands;
    for (int c = 0; c < set_.nclasses; ++c) {
      const ClassSig &C = set_.classes[c];
      py::array_t<double> weights(C.nsubclasses), logc(C.nsubclasses);
      py::array_t<double> means({static_cast<py::ssize_t>(C.nsubclasses), py::ssize_t{n}});
      py::array_t<double> covs(
          {static_cast<py::ssize_t>(C.nsubclasses), py::ssize_t{n}, py::ssize_t{n}});
      py::array_t<double> precs(
          {static_cast<py::ssize_t>(C.nsubclasses), py::ssize_t{n}, py::ssize_t{n}});
      for (int s = 0; s < C.nsubclasses; ++s) {
        const SubSig &sub = C.subsigs[s];
        weights.mutable_at(s) = sub.pi;
        logc.mutable_at(s) = sub.log_const;
        std::copy_n(sub.means, n, means.mutable_data(s, 0));
        for (int i = 0; i < n; ++i) {
          std::copy_n(sub.covar[i], n, covs.mutable_data(s, i, 0));
          std::copy_n(sub.covar_inv[i], n, precs.mutable_data(s, i, 0));
        }
      }
      py::dict d;
      d["classnum"] = C.classnum;
      d["title"] = std::string(I_GetClassTitle(&C));
      d["classtype"] = C.classtype;
      d["weights"] = weights;
      d["means"] = means;
      d["covariances"] = covs;
      d["precisions"] = precs;
      d["log_consts"] = logc;
      out.append(d);
    }
    return out;
  }

  // X as samples of this set: a 2-D array of nbands features.
  InArray take_samples(const py::handle &X_arg) const {
    InArray X = take(X_arg);
    require(X.ndim() == 2 && X.shape(1) == set_.nbands,
            "X must be a 2-D array of " + std::to_string(set_.nbands) + " features");
    return X;
  }

  // Every class's log-likelihood of every row of X: an (n, nclasses) array, the values the
  // library's class likelihood gives, bit for bit, whatever the thread count.
  py::array_t<double> score(const py::handle &X_arg, int nthreads) const {
    const InArray X = take(X_arg);
    require(X.ndim() == 2, "X must be a 2-D array");
    require(X.shape(1) == set_.nbands, "X has " + std::to_string(X.shape(1)) +
                                           " features, the model " + std::to_string(set_.nbands));
    const py::ssize_t n = X.shape(0);
    py::array_t<double> out({n, static_cast<py::ssize_t>(set_.nclasses)});
    const double *in = X.data();
    double *res = out.mutable_data();
    const int threads = resolve_threads(nthreads);
    {
      py::gil_scoped_release unlocked;
      // The batch entry counts samples in an int.
      constexpr py::ssize_t kChunk = py::ssize_t{1} << 24;
      for (py::ssize_t first = 0; first < n; first += kChunk) {
        const int count = static_cast<int>(std::min(kChunk, n - first));
        ClassLogLikelihood_batch(in + first * set_.nbands, count, res + first * set_.nclasses,
                                 &set_, threads);
      }
    }
    return out;
  }

  const SigSet &set() const { return set_; }

 private:
  // Writes the set and then trailer to fd; GMMSIG_OK or GMMSIG_IO_ERROR.
  int write_to(FILE *fd, const std::string &trailer) const {
    errno = 0;
    if (gmmsig_write_sigset_exact(fd, &set_) != GMMSIG_OK) return GMMSIG_IO_ERROR;
    if (trailer.empty()) return GMMSIG_OK;
    const bool ok = std::fwrite(trailer.data(), 1, trailer.size(), fd) == trailer.size();
    return ok && std::fflush(fd) == 0 ? GMMSIG_OK : GMMSIG_IO_ERROR;
  }

  [[noreturn]] static void raise_os_error(const std::string &path, int code) {
    errno = code;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }

  // A set from a file may have subclasses that cannot be prepared (the reader takes whatever
  // the file holds); their warnings are kept like any others.
  void prepare_read() { prepare(&set_, -1, &warnings_); }

  SigSet set_;
  std::vector<std::string> warnings_;
};

// The library's Classifier over a Model (which it keeps alive): the decision of every row of an
// array of samples, only the outputs asked for computed, and the labels, label type and colour
// and category table of a label raster.
class PyClassifier {
 public:
  // segment: "none", "weighted" or "unweighted"; label: "auto", "number", "position" or "name";
  // reject_value: None for the default.
  PyClassifier(py::object model, const py::object &priors, double reject_fraction,
               double min_posterior, const std::string &segment, bool raster,
               const py::object &reject_value, const std::string &label, double smooth_weight)
      : owner_(std::move(model)), model_(owner_.cast<const Model &>()) {
    gmmsig::ClassifierOptions o;
    o.raster = raster;
    o.smooth_weight = smooth_weight;
    o.reject_fraction = reject_fraction;
    o.min_posterior = min_posterior;
    if (segment == "none")
      o.segment = gmmsig::Segmentation::none;
    else if (segment == "weighted")
      o.segment = gmmsig::Segmentation::weighted;
    else if (segment == "unweighted")
      o.segment = gmmsig::Segmentation::unweighted;
    else
      throw py::value_error("segment must be None, 'weighted' or 'unweighted', got '" + segment +
                            "'");
    if (label == "auto")
      o.label = gmmsig::LabelRule::automatic;
    else if (label == "number")
      o.label = gmmsig::LabelRule::number;
    else if (label == "position")
      o.label = gmmsig::LabelRule::position;
    else if (label == "name")
      o.label = gmmsig::LabelRule::name;
    else
      throw py::value_error("label must be 'auto', 'number', 'position' or 'name'");
    if (!reject_value.is_none()) {
      o.reject_value_given = true;
      o.reject_value = reject_value.cast<long long>();
    }
    const SigSet &S = model_.set();
    require(S.nclasses >= 1, "the model has no class");
    if (!priors.is_none()) {
      const InArray p = take(priors);
      require(p.ndim() == 1, "priors must be 1-D");
      o.priors.assign(p.data(), p.data() + p.shape(0));
      require(gmmsig_check_priors(o.priors.data(), static_cast<int>(o.priors.size())) == GMMSIG_OK,
              "priors must be finite, not negative, and not all 0");
    }
    classifier_.reset(new gmmsig::Classifier(S, o));
    switch (classifier_->fault()) {
      case gmmsig::ClassifierFault::none: break;
      case gmmsig::ClassifierFault::memory: throw std::bad_alloc();
      case gmmsig::ClassifierFault::reject_value:
        throw py::value_error("reject_value " + classifier_->error());
      default: throw py::value_error(classifier_->error());
    }
  }

  // Decides every row of X (n, nbands) into the outputs named in want ("winners", "labels",
  // "loglik", "scores", "posteriors", "confidence"), a dict of arrays. valid: None, or a boolean
  // (n,) array, False for a row without data (label 0, winner -1, not-a-number values). With
  // check_finite, a row holding a value that is not finite raises ValueError before any work.
  // geometry: None, or (rows, cols, row0, col0, image_rows, image_cols, core_row, core_col,
  // core_rows, core_cols) of a raster window whose samples are X's rows (SampleWindow's fields);
  // a contextual decision then returns the core's outputs only.
  static gmmsig::SampleWindow geometry_of(const py::object &geometry, py::ssize_t n) {
    gmmsig::SampleWindow w;
    if (geometry.is_none()) return w;
    const std::vector<long> g = geometry.cast<std::vector<long>>();
    require(g.size() == 10, "geometry must hold 10 numbers");
    require(g[0] >= 1 && g[1] >= 1 && g[0] * g[1] == n,
            "geometry: rows x cols must be the rows of X");
    w.rows = static_cast<int>(g[0]);
    w.cols = static_cast<int>(g[1]);
    w.row0 = g[2];
    w.col0 = g[3];
    w.image_rows = g[4];
    w.image_cols = g[5];
    w.core_row = g[6];
    w.core_col = g[7];
    w.core_rows = g[8];
    w.core_cols = g[9];
    return w;
  }

  py::dict decide(const py::handle &X_arg, const std::vector<std::string> &want, bool check_finite,
                  const py::object &valid_arg, int nthreads, const py::object &geometry) const {
    const InArray X = model_.take_samples(X_arg);
    const py::ssize_t n_in = X.shape(0);
    gmmsig::SampleWindow window = geometry_of(geometry, n_in);
    const bool contextual = window.rows > 0 && classifier_->contextual_halo() > 0;
    const py::ssize_t n = !contextual            ? n_in
                          : window.core_rows > 0 ? window.core_rows * window.core_cols
                                                 : n_in;
    const py::ssize_t nc = classifier_->nclasses();
    const int nb = model_.nbands();
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> valid;
    if (!valid_arg.is_none()) {
      valid =
          py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(valid_arg);
      if (!valid) throw py::error_already_set();
      require(valid.ndim() == 1 && valid.shape(0) == n_in, "valid must have one entry per row");
    }
    if (check_finite) {
      FiniteCheck finite;
      {
        py::gil_scoped_release unlocked;
        const double *in = X.data();
        for (py::ssize_t r = 0; r < n_in; ++r) finite.note(in + r * nb, nb);
      }
      finite.raise();
    }
    py::dict result;
    gmmsig::Decisions out;
    for (const std::string &name : want) {
      if (name == "winners") {
        py::array_t<int> a(n);
        out.winners = a.mutable_data();
        result["winners"] = a;
      } else if (name == "labels") {
        py::array_t<std::int32_t> a(n);
        out.labels = a.mutable_data();
        result["labels"] = a;
      } else if (name == "confidence") {
        py::array_t<double> a(n);
        out.confidence = a.mutable_data();
        result["confidence"] = a;
      } else if (name == "loglik" || name == "scores" || name == "posteriors") {
        py::array_t<double> a({n, nc});
        double *data = a.mutable_data();
        (name == "loglik" ? out.loglik : name == "scores" ? out.scores : out.posteriors) = data;
        result[py::str(name)] = a;
      } else {
        throw py::value_error("no output '" + name + "'");
      }
    }
    window.samples = X.data();
    window.count = static_cast<std::size_t>(n_in);
    window.valid = valid_arg.is_none() ? nullptr : valid.data();
    // Decided in runs of rows (each sample's decision is its own, so the runs change no bit),
    // with a look for signals between runs: a Ctrl-C raises KeyboardInterrupt after the run at
    // hand instead of after every row. A window with a raster geometry is decided whole (a
    // contextual step reads all of it).
    const std::size_t run_size = window.rows == 0 ? std::size_t{1} << 16 : window.count;
    const int threads = resolve_threads(nthreads);
    std::unique_ptr<gmmsig::ThreadPool> pool;
    int status = GMMSIG_OK;
    for (std::size_t first = 0, count;; first += count) {
      count = std::min(run_size, window.count - first);
      gmmsig::SampleWindow run = window;
      run.samples = window.samples + first * static_cast<std::size_t>(nb);
      run.count = count;
      if (window.valid != nullptr) run.valid = window.valid + first;
      gmmsig::Decisions part = out;
      const std::size_t per_class = first * static_cast<std::size_t>(nc);
      if (part.winners) part.winners += first;
      if (part.labels) part.labels += first;
      if (part.confidence) part.confidence += first;
      for (double **p : {&part.loglik, &part.scores, &part.posteriors})
        *p = *p ? *p + per_class : nullptr;
      {
        py::gil_scoped_release unlocked;
        if (threads > 1 && count > 256 && !pool) pool.reset(new gmmsig::ThreadPool(threads));
        status = classifier_->decide(run, part, count > 256 ? pool.get() : nullptr);
      }
      if (status != GMMSIG_OK || first + count >= window.count) break;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
    require(status == GMMSIG_OK, "the samples were refused");
    return result;
  }

  // The exact counts of the smoothing weight's estimate over the core of a raster window (X's
  // rows, geometry as for decide, a halo of 1 where not at the image's edge), as a uint64 array:
  // sites, error_sites, error_units, then the configuration counts. Counts of windows add up.
  py::array_t<std::uint64_t> count_context(const py::handle &X_arg, const py::object &valid_arg,
                                           const py::object &geometry) const {
    const InArray X = model_.take_samples(X_arg);
    gmmsig::SampleWindow window = geometry_of(geometry, X.shape(0));
    require(window.rows > 0, "count_context needs the window's geometry");
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> valid;
    if (!valid_arg.is_none()) {
      valid =
          py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(valid_arg);
      if (!valid) throw py::error_already_set();
      require(valid.ndim() == 1 && valid.shape(0) == X.shape(0),
              "valid must have one entry per row");
    }
    window.samples = X.data();
    window.count = static_cast<std::size_t>(X.shape(0));
    window.valid = valid_arg.is_none() ? nullptr : valid.data();
    gmmsig_contextual_stats stats;
    gmmsig_contextual_stats_init(&stats, classifier_->nlabels());
    int status;
    {
      py::gil_scoped_release unlocked;
      status = classifier_->count_context(window, &stats, nullptr);
    }
    if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
    require(status == GMMSIG_OK, "the window was refused");
    py::array_t<std::uint64_t> out(3 + GMMSIG_CONTEXTUAL_CONFIGURATIONS);
    std::uint64_t *o = out.mutable_data();
    o[0] = stats.sites;
    o[1] = stats.error_sites;
    o[2] = stats.error_units;
    std::copy_n(stats.counts, GMMSIG_CONTEXTUAL_CONFIGURATIONS, o + 3);
    return out;
  }

  int contextual_halo() const { return classifier_->contextual_halo(); }

  // A class,prior table (application/decision's reader) for this classifier's decision classes:
  // one prior per class (per component when the weights are dropped), in order. Raises
  // FileNotFoundError/OSError when the file cannot be read and ValueError for its content.
  py::array_t<double> read_priors(const std::string &path) const {
    const SigSet &S = classifier_->decision_set();
    py::array_t<double> priors(S.nclasses);
    std::string message;
    int status;
    errno = 0;
    {
      py::gil_scoped_release unlocked;
      status = gmmsig_read_priors(
          path.c_str(), &S, priors.mutable_data(),
          [](void *user, const char *text) { *static_cast<std::string *>(user) += text; },
          &message);
    }
    const int code = errno;
    if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status == GMMSIG_IO_ERROR) {
      errno = code != 0 ? code : EIO;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
    require(status == GMMSIG_OK, message.empty() ? path + ": refused" : message);
    return priors;
  }

  int nclasses() const { return classifier_->nclasses(); }
  int nlabels() const { return classifier_->nlabels(); }
  // The value of every label position, in order.
  std::vector<long> label_values() const {
    std::vector<long> v;
    for (int w = 0; w < classifier_->nlabels(); ++w) v.push_back(classifier_->label_of(w));
    return v;
  }
  std::vector<std::string> class_names() const {
    std::vector<std::string> v;
    for (int c = 0; c < classifier_->nclasses(); ++c) v.push_back(classifier_->class_name(c));
    return v;
  }
  long reject_label() const { return classifier_->reject_label(); }
  // The numpy name of the label raster's type.
  std::string label_dtype() const {
    switch (classifier_->label_type()) {
      case gmmsig::LabelType::byte: return "uint8";
      case gmmsig::LabelType::uint16: return "uint16";
      case gmmsig::LabelType::uint32: return "uint32";
      case gmmsig::LabelType::int16: return "int16";
      case gmmsig::LabelType::int32: break;
    }
    return "int32";
  }
  bool has_colour_table() const { return classifier_->has_colour_table(); }
  // The colour and category table (value, (red, green, blue), name) of values 0 .. highest.
  py::list categories() const {
    py::list out;
    for (const gmmsig::LabelCategory &e : classifier_->categories(classifier_->palette({})))
      out.append(py::make_tuple(
          e.value, py::make_tuple(int{e.rgb[0]}, int{e.rgb[1]}, int{e.rgb[2]}), e.name));
    return out;
  }

 private:
  py::object owner_;
  const Model &model_;
  std::unique_ptr<gmmsig::Classifier> classifier_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The distributed fit (gmmsig.dask): the sums of a chunk of samples (the tasks), and the library's
// estimation driven from Python functions that hand it the combined sums of all chunks.
namespace distributed_fit {

// The Rissanen value of every refined model, in order.
void collect_event(void *user, const gmmsig_estimation_event *event) {
  if (event->kind == GMMSIG_EVENT_REFINED)
    static_cast<std::vector<std::pair<int, double>> *>(user)->emplace_back(event->nsubclasses,
                                                                           event->rissanen);
}

// The parameters of a mixture as chunk tasks receive them: a dict of "pi" (k), "means" (k, d),
// "covar_inv" (k, d, d) and "log_const" (k), seen as the subclass records of a class.
class Parameters {
 public:
  Parameters(const py::dict &params, int nbands) {
    pi_ = take(params["pi"]);
    means_ = take(params["means"]);
    inverses_ = take(params["covar_inv"]);
    log_const_ = take(params["log_const"]);
    require(pi_.ndim() == 1, "pi must be 1-D");
    const py::ssize_t k = pi_.shape(0);
    require(means_.ndim() == 2 && means_.shape(0) == k && means_.shape(1) == nbands,
            "means must have shape (k, n_features)");
    require(inverses_.ndim() == 3 && inverses_.shape(0) == k && inverses_.shape(1) == nbands &&
                inverses_.shape(2) == nbands,
            "covar_inv must have shape (k, n_features, n_features)");
    require(log_const_.ndim() == 1 && log_const_.shape(0) == k, "log_const must have k entries");
    rows_.resize(static_cast<std::size_t>(k * nbands));
    subsigs_.resize(static_cast<std::size_t>(k));
    for (py::ssize_t c = 0; c < k; ++c) {
      SubSig &sub = subsigs_[static_cast<std::size_t>(c)];
      sub = SubSig{};
      sub.pi = pi_.at(c);
      sub.log_const = log_const_.at(c);
      sub.means = const_cast<double *>(means_.data(c, 0));
      for (int i = 0; i < nbands; ++i)
        rows_[static_cast<std::size_t>(c * nbands + i)] =
            const_cast<double *>(inverses_.data(c, i, 0));
      sub.covar_inv = rows_.data() + c * nbands;
    }
    cls_ = ClassSig{};
    cls_.nsubclasses = static_cast<int>(k);
    cls_.subsigs = subsigs_.data();
  }
  const ClassSig *cls() const { return &cls_; }
  int count() const { return cls_.nsubclasses; }

  // The parameters of C's subclasses as such a dict.
  static py::dict of(const ClassSig *C, int nbands) {
    const py::ssize_t k = C->nsubclasses, d = nbands;
    py::array_t<double> pi(k), log_const(k), means({k, d}), inverses({k, d, d});
    for (py::ssize_t c = 0; c < k; ++c) {
      const SubSig &sub = C->subsigs[c];
      pi.mutable_at(c) = sub.pi;
      log_const.mutable_at(c) = sub.log_const;
      std::copy_n(sub.means, nbands, means.mutable_data(c, 0));
      for (int i = 0; i < nbands; ++i)
        std::copy_n(sub.covar_inv[i], nbands, inverses.mutable_data(c, i, 0));
    }
    py::dict out;
    out["pi"] = pi;
    out["means"] = means;
    out["covar_inv"] = inverses;
    out["log_const"] = log_const;
    return out;
  }

 private:
  InArray pi_, means_, inverses_, log_const_;
  std::vector<double *> rows_;
  std::vector<SubSig> subsigs_;
  ClassSig cls_;
};

// A chunk's samples (n, d) and weights (n), checked.
struct Chunk {
  InArray X, w;
  int n = 0, nbands = 0;
  Chunk(const py::handle &X_arg, const py::handle &w_arg) : X(take(X_arg)), w(take(w_arg)) {
    require(X.ndim() == 2 && X.shape(1) > 0, "X must be a 2-D array with at least one column");
    require(w.ndim() == 1 && w.shape(0) == X.shape(0), "one weight per sample is needed");
    require(X.shape(0) <= INT_MAX, "too many samples in one chunk");
    n = static_cast<int>(X.shape(0));
    nbands = static_cast<int>(X.shape(1));
  }
};

// Runs body(E) without the interpreter lock on a context of its own with threads threads (as
// gmmsig_threads resolves them: 0 every CPU, negative the library's default); exhaustion raises
// MemoryError, another failure ValueError.
template <typename Body>
void on_context(int threads, Body body) {
  int status;
  {
    py::gil_scoped_release unlocked;
    gmmsig_estimator *E = gmmsig_estimator_new();
    if (E != nullptr) gmmsig_estimator_set_threads(E, threads);
    status = E == nullptr ? GMMSIG_OUT_OF_MEMORY : body(E);
    gmmsig_estimator_free(E);
  }
  if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
  require(status == GMMSIG_OK, "the library refused the chunk's sums");
}

// What the pre-pass needs of a chunk: its count, the sum of its weights in sample order, the sum
// of x_i * w of every band in sample order (as the seeding forms them), whether a sample holds a
// value that is not a number or an infinity, whether every value is an integer, and the first
// weight that is negative or not finite (-1: none).
py::dict chunk_summary(const py::handle &X_arg, const py::handle &w_arg) {
  const Chunk c(X_arg, w_arg);
  double weight_sum = 0.0;
  bool nan = false, inf = false, integers = true;
  long long bad_weight = -1;
  py::array_t<double> band_sums(c.nbands);
  double *bands = band_sums.mutable_data();
  {
    py::gil_scoped_release unlocked;
    for (int i = 0; i < c.nbands; ++i) bands[i] = 0.0;
    for (int s = 0; s < c.n; ++s)
      for (int i = 0; i < c.nbands; ++i) bands[i] = c.X.at(s, i) * c.w.at(s) + bands[i];
    const double *x = c.X.data();
    const std::size_t values = static_cast<std::size_t>(c.n) * static_cast<std::size_t>(c.nbands);
    for (std::size_t i = 0; i < values; ++i) {
      if (std::isnan(x[i]))
        nan = true;
      else if (std::isinf(x[i]))
        inf = true;
      else if (integers && std::floor(x[i]) != x[i])
        integers = false;
    }
    for (int s = 0; s < c.n; ++s) {
      const double v = c.w.data()[s];
      if (bad_weight < 0 && (!std::isfinite(v) || v < 0)) bad_weight = s;
      weight_sum += v;  // in sample order, as the in-memory fit sums them
    }
  }
  py::dict out;
  out["n"] = c.n;
  out["weight_sum"] = weight_sum;
  out["nan"] = nan;
  out["inf"] = inf;
  out["integers"] = integers;
  out["bad_weight"] = bad_weight;
  out["band_sums"] = band_sums;
  return out;
}

// The rows of X in the order that the fitting's frame sums them: order (row indices) or, for None,
// every row in turn.
std::vector<py::ssize_t> visit_order(const InArray &X, const py::object &order_arg) {
  std::vector<py::ssize_t> rows;
  if (order_arg.is_none()) {
    rows.resize(static_cast<std::size_t>(X.shape(0)));
    for (py::ssize_t i = 0; i < X.shape(0); ++i) rows[static_cast<std::size_t>(i)] = i;
    return rows;
  }
  const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> order =
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(order_arg);
  require(order && order.ndim() == 1, "order must be a 1-D array of row indices");
  for (py::ssize_t i = 0; i < order.shape(0); ++i) {
    require(order.at(i) >= 0 && order.at(i) < X.shape(0), "a row index is out of range");
    rows.push_back(static_cast<py::ssize_t>(order.at(i)));
  }
  return rows;
}

// What the fitting's frame takes from the chunk's rows, unweighted, band by band, in the rows'
// order: the first value, whether every value equals it, the sum (from 0, one value after the
// other) and the count.
py::dict frame_sums(const py::handle &X_arg, const py::object &order_arg) {
  const InArray X = take(X_arg);
  require(X.ndim() == 2 && X.shape(1) > 0, "X must be a 2-D array with at least one column");
  const std::vector<py::ssize_t> rows = visit_order(X, order_arg);
  const py::ssize_t nb = X.shape(1);
  py::array_t<double> first(nb), sums(nb);
  py::array_t<bool> constant(nb);
  for (py::ssize_t b = 0; b < nb; ++b) {
    double f = 0.0, sum = 0.0;
    bool same = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double v = X.at(rows[i], b);
      if (i == 0) f = v;
      same = same && v == f;
      sum += v;
    }
    first.mutable_at(b) = f;
    sums.mutable_at(b) = sum;
    constant.mutable_at(b) = same;
  }
  py::dict out;
  out["first"] = first;
  out["constant"] = constant;
  out["sums"] = sums;
  out["count"] = static_cast<long long>(rows.size());
  return out;
}

// The sums of (x_b - mean_b)^2 of every band over the chunk's rows in that order, unweighted.
py::array_t<double> frame_squares(const py::handle &X_arg, const py::object &order_arg,
                                  const py::handle &mean_arg) {
  const InArray X = take(X_arg), mean = take(mean_arg);
  require(X.ndim() == 2 && mean.ndim() == 1 && mean.shape(0) == X.shape(1),
          "one mean per band is needed");
  const std::vector<py::ssize_t> rows = visit_order(X, order_arg);
  py::array_t<double> out(X.shape(1));
  for (py::ssize_t b = 0; b < X.shape(1); ++b) {
    double squares = 0.0;
    for (const py::ssize_t r : rows) {
      const double d = X.at(r, b) - mean.at(b);
      squares += d * d;
    }
    out.mutable_at(b) = squares;
  }
  return out;
}

py::array_t<double> seed_sums(const py::handle &X_arg, const py::handle &w_arg, int threads) {
  const Chunk c(X_arg, w_arg);
  py::array_t<double> out(static_cast<py::ssize_t>(gmmsig_em_seed_sums_size(c.nbands)));
  double *sums = out.mutable_data();
  on_context(threads, [&](gmmsig_estimator *E) {
    return gmmsig_em_seed_sums(E, c.nbands, c.X.data(), c.w.data(), c.n, sums);
  });
  return out;
}

// The memberships that round 1 keeps for round 2, in buffers that go back to a spare slot when
// Python releases the array: the next round 1 of the same size takes the spare instead of fresh
// pages (the kernel's first touch of 96 MB for 10^6 samples and 12 components cost a keeping pass
// about a tenth of its time). One spare per process, dropped by drop_spare_memberships() (after
// a fit) or when a buffer of another size is released.
class SpareMemberships {
 public:
  static py::array_t<double> array(py::ssize_t n, py::ssize_t k) {
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
    double *data = take_spare(count);
    if (data == nullptr) data = new double[count > 0 ? count : 1];
    auto *owned = new Owned{data, count};
    py::capsule release(owned, [](void *p) {
      std::unique_ptr<Owned> o(static_cast<Owned *>(p));
      give_back(o->data, o->count);
    });
    return py::array_t<double>({n, k}, data, release);
  }
  static void drop() { give_back(nullptr, 0); }

 private:
  struct Owned {
    double *data;
    std::size_t count;
  };
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static Owned &spare() {
    static Owned s{nullptr, 0};
    return s;
  }
  static double *take_spare(std::size_t count) {
    std::lock_guard<std::mutex> hold(lock());
    Owned &s = spare();
    if (s.data == nullptr || s.count != count) return nullptr;
    double *data = s.data;
    s = Owned{nullptr, 0};
    return data;
  }
  // data (null: none) becomes the spare; the spare it replaces is freed.
  static void give_back(double *data, std::size_t count) {
    double *old;
    {
      std::lock_guard<std::mutex> hold(lock());
      old = spare().data;
      spare() = Owned{data, count};
    }
    delete[] old;
  }
};

// Round 1 of a pass over the chunk: (the expectation sums, the memberships (n, k) or None).
py::tuple expectation_sums(const py::dict &params, const py::handle &X_arg, const py::handle &w_arg,
                           bool keep_memberships, int threads) {
  const Chunk c(X_arg, w_arg);
  const Parameters p(params, c.nbands);
  py::array_t<double> out(
      static_cast<py::ssize_t>(gmmsig_em_expectation_sums_size(c.nbands, p.count())));
  py::object memberships = py::none();
  double *m = nullptr;
  if (keep_memberships) {
    py::array_t<double> kept =
        SpareMemberships::array(static_cast<py::ssize_t>(c.n), static_cast<py::ssize_t>(p.count()));
    m = kept.mutable_data();
    memberships = kept;
  }
  double *sums = out.mutable_data();
  on_context(threads, [&](gmmsig_estimator *E) {
    return gmmsig_em_expectation_sums(E, p.cls(), c.nbands, c.X.data(), c.w.data(), c.n, m, sums);
  });
  return py::make_tuple(out, memberships);
}

// Round 2 over the chunk: its covariance sums about the new means of the combined expectation
// sums, the memberships those of round 1 or (None) recomputed.
py::array_t<double> covariance_sums(const py::dict &params, int covariance_model,
                                    const py::handle &expectation_arg, const py::handle &X_arg,
                                    const py::handle &w_arg, const py::object &memberships_arg,
                                    int threads) {
  const Chunk c(X_arg, w_arg);
  const Parameters p(params, c.nbands);
  const InArray expectation = take(expectation_arg);
  require(expectation.ndim() == 1 &&
              expectation.shape(0) == gmmsig_em_expectation_sums_size(c.nbands, p.count()),
          "the expectation sums do not match the parameters");
  const long long size = gmmsig_em_covariance_sums_size(c.nbands, p.count(), covariance_model);
  require(size >= 0, "unknown covariance model");
  InArray memberships;
  const double *m = nullptr;
  if (!memberships_arg.is_none()) {
    memberships = take(memberships_arg);
    require(
        memberships.ndim() == 2 && memberships.shape(0) == c.n && memberships.shape(1) == p.count(),
        "memberships must have shape (n_samples, k)");
    m = memberships.data();
  }
  py::array_t<double> out(static_cast<py::ssize_t>(size));
  double *sums = out.mutable_data();
  on_context(threads, [&](gmmsig_estimator *E) {
    return gmmsig_em_covariance_sums(E, p.cls(), c.nbands, covariance_model, expectation.data(),
                                     c.X.data(), c.w.data(), c.n, m, sums);
  });
  return out;
}

// total + more, element by element: the next chunk's sums added to those of the chunks before.
py::array_t<double> combine(const py::handle &total_arg, const py::handle &more_arg) {
  const InArray total = take(total_arg), more = take(more_arg);
  require(total.ndim() == 1 && more.ndim() == 1 && total.shape(0) == more.shape(0),
          "sums of different sizes");
  py::array_t<double> out(total.shape(0));
  std::copy_n(total.data(), total.shape(0), out.mutable_data());
  gmmsig_em_combine_sums(out.mutable_data(), more.data(), total.shape(0));
  return out;
}

// The Python functions of a source, and the first exception one of them raised.
struct Functions {
  py::function seed_sums, rows, expectation_sums, covariance_sums;
  std::exception_ptr failure;
};

// A status of the source's functions for a Python exception (raised again after the estimation).
constexpr int kRaised = -100;

// Copies the array a function returned into out (size doubles).
void copy_result(const py::object &result, double *out, long long size) {
  const InArray a = take(result);
  require(a.size() == size, "a sums function returned " + std::to_string(a.size()) +
                                " values instead of " + std::to_string(size));
  std::copy_n(a.data(), size, out);
}

template <typename Call>
int call_python(void *user, Call call) {
  Functions &f = *static_cast<Functions *>(user);
  py::gil_scoped_acquire locked;
  try {
    call(f);
    return GMMSIG_OK;
  } catch (...) {
    f.failure = std::current_exception();
    return kRaised;
  }
}

int source_seed_sums(void *user, int nbands, double *sums) {
  return call_python(user, [&](Functions &f) {
    copy_result(f.seed_sums(), sums, gmmsig_em_seed_sums_size(nbands));
  });
}

int source_rows(void *user, int nbands, const long long *positions, int count, double *rows) {
  return call_python(user, [&](Functions &f) {
    py::array_t<long long> where(count);
    std::copy_n(positions, count, where.mutable_data());
    copy_result(f.rows(where), rows, static_cast<long long>(count) * nbands);
  });
}

int source_expectation_sums(void *user, const ClassSig *C, int nbands, double *sums) {
  return call_python(user, [&](Functions &f) {
    copy_result(f.expectation_sums(Parameters::of(C, nbands)), sums,
                gmmsig_em_expectation_sums_size(nbands, C->nsubclasses));
  });
}

int source_covariance_sums(void *user, const ClassSig *C, int nbands, int covariance_model,
                           const double *expectation, double *sums) {
  return call_python(user, [&](Functions &f) {
    const long long size = gmmsig_em_expectation_sums_size(nbands, C->nsubclasses);
    py::array_t<double> e(static_cast<py::ssize_t>(size));
    std::copy_n(expectation, size, e.mutable_data());
    copy_result(f.covariance_sums(Parameters::of(C, nbands), covariance_model, e), sums,
                gmmsig_em_covariance_sums_size(nbands, C->nsubclasses, covariance_model));
  });
}

// The library's estimation of one mixture of nsamples samples (weights adding up to weight_sum)
// that only the functions see: seed_sums() -> the seeding's sums, rows(positions) -> those
// samples (len(positions), nbands), expectation_sums(params) and covariance_sums(params, model,
// expectation_sums) -> the combined sums of a pass's two rounds. Returns what fit_mixture returns.
py::dict fit_from_source(int nbands, long long nsamples, double weight_sum, int n_start, int order,
                         bool full, double cov_floor, const py::function &seed_fn,
                         const py::function &rows_fn, const py::function &expectation_fn,
                         const py::function &covariance_fn) {
  require(nbands > 0 && nsamples > 0, "no samples to fit");
  require(n_start >= 1 && order >= 0, "n_start must be positive and order not negative");
  require(gmmsig_data_bound(nbands, nsamples, full ? 1 : 0) / 2 >= n_start,
          "too few samples for " + std::to_string(n_start) + " starting components");
  Functions f{seed_fn, rows_fn, expectation_fn, covariance_fn, nullptr};
  gmmsig_em_source source;
  source.nsamples = nsamples;
  source.weight_sum = weight_sum;
  source.seed_sums = source_seed_sums;
  source.rows = source_rows;
  source.expectation_sums = source_expectation_sums;
  source.covariance_sums = source_covariance_sums;
  source.user = &f;

  SigSet S;
  I_InitSigSet(&S);
  std::vector<std::string> messages;
  std::vector<std::pair<int, double>> path;
  int status = GMMSIG_OK;
  {
    py::gil_scoped_release unlocked;
    gmmsig_estimator *E = gmmsig_estimator_new();
    try {
      gmmsig::RecoverableExhaustion recoverable;
      I_SigSetNBands(&S, nbands);
      ClassSig *C = I_NewClassSig(&S);
      for (int k = 0; k < n_start; ++k) I_NewSubSig(&S, C);
    } catch (const gmmsig::OutOfMemory &) {
      status = GMMSIG_OUT_OF_MEMORY;
    }
    if (E == nullptr) status = GMMSIG_OUT_OF_MEMORY;
    if (status == GMMSIG_OK) {
      gmmsig_estimator_set_messages(E, 0, collect_message, &messages);
      gmmsig_estimator_set_events(E, collect_event, &path);
      status = gmmsig_estimate_from_source(
          E, &S, 0, &source, order, full ? GMMSIG_COVARIANCE_FULL : GMMSIG_COVARIANCE_DIAGONAL,
          cov_floor, nullptr);
    }
    gmmsig_estimator_free(E);
  }
  if (f.failure) {
    release_all(&S);
    std::rethrow_exception(f.failure);
  }
  if (status == GMMSIG_OUT_OF_MEMORY) {
    release_all(&S);
    throw std::bad_alloc();
  }
  py::dict result = mixture_of(S.classes[0], nbands);
  release_all(&S);
  result["path"] = path;
  result["messages"] = messages;
  result["status"] = status;
  return result;
}

// The seeds' spreading of the fitting library (spread_seeds) in its steps: which evenly spaced
// seeds repeat an earlier seed's vector (rows: the seeds' vectors in the frame, one a row).
std::vector<std::size_t> repeated_seeds(
    const py::array_t<double, py::array::c_style | py::array::forcecast> &rows) {
  if (rows.ndim() != 2) throw py::value_error("rows must be 2D");
  std::vector<const double *> pointers(static_cast<std::size_t>(rows.shape(0)));
  for (py::ssize_t k = 0; k < rows.shape(0); ++k)
    pointers[static_cast<std::size_t>(k)] = rows.data(k, 0);
  return gmmsig::repeated_seeds(pointers.data(), static_cast<int>(rows.shape(1)), pointers.size());
}

// The candidate (index among ncandidates) that each of nrepeated repeated seeds swaps with, in
// order; empty when there are too few candidates (nothing moves).
std::vector<std::size_t> spread_candidates(std::size_t ncandidates, std::size_t nrepeated) {
  std::vector<std::size_t> picks;
  if (nrepeated == 0 || ncandidates < nrepeated) return picks;
  for (std::size_t i = 0; i < nrepeated; ++i)
    picks.push_back(gmmsig::spread_candidate(i, ncandidates, nrepeated));
  return picks;
}

void add(py::module_ &m) {
  m.def("seed_positions", &gmmsig::seed_positions, py::arg("nsamples"), py::arg("nsubclasses"));
  m.def("repeated_seeds", &repeated_seeds, py::arg("rows"));
  m.def("spread_candidates", &spread_candidates, py::arg("ncandidates"), py::arg("nrepeated"));
  m.def("chunk_summary", &chunk_summary, py::arg("X"), py::arg("sample_weight"));
  m.def("frame_sums", &frame_sums, py::arg("X"), py::arg("order"));
  m.def("frame_squares", &frame_squares, py::arg("X"), py::arg("order"), py::arg("mean"));
  m.def("estimation_data_bound", &gmmsig_data_bound, py::arg("nbands"), py::arg("nsamples"),
        py::arg("covariance_model"));
  m.def("seed_sums", &seed_sums, py::arg("X"), py::arg("sample_weight"), py::arg("threads"));
  m.def("expectation_sums", &expectation_sums, py::arg("params"), py::arg("X"),
        py::arg("sample_weight"), py::arg("keep_memberships"), py::arg("threads"));
  m.def("covariance_sums", &covariance_sums, py::arg("params"), py::arg("covariance_model"),
        py::arg("expectation_sums"), py::arg("X"), py::arg("sample_weight"), py::arg("memberships"),
        py::arg("threads"));
  m.def("combine_sums", &combine, py::arg("total"), py::arg("more"));
  m.def("drop_spare_memberships", &SpareMemberships::drop);
  m.def("fit_from_source", &fit_from_source, py::arg("nbands"), py::arg("nsamples"),
        py::arg("weight_sum"), py::arg("n_start"), py::arg("order"), py::arg("full"),
        py::arg("cov_floor"), py::arg("seed_sums"), py::arg("rows"), py::arg("expectation_sums"),
        py::arg("covariance_sums"));
}

}  // namespace distributed_fit

namespace {

// exp or log of the library (numerics/elementary) over an array of any shape, as a new float64
// array of that shape: the same bits on every processor, unlike numpy's.
py::array_t<double> elementwise(const py::handle &x_arg,
                                void (*f)(const double *, double *, size_t)) {
  const InArray x = InArray::ensure(x_arg);
  if (!x) throw py::type_error("expected an array of numbers");
  std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
  py::array_t<double> out(shape);
  const size_t n = static_cast<size_t>(x.size());
  const double *in = x.data();
  double *y = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    f(in, y, n);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.def(
      "threads", [](int requested) { return gmmsig_threads(requested); }, py::arg("requested"),
      "The library's thread rule (gmmsig_threads): requested > 0 that many, 0 every core, "
      "negative the default (GMMSIG_NUM_THREADS when set, else every core).");
  m.doc() = "gmmsig library entries for the gmmsig package";
  m.def(
      "exp", [](const py::handle &x) { return elementwise(x, gmmsig_exp_array); }, py::arg("x"),
      "e**x of every value, by the library's own exp (the same bits on every processor)");
  m.def(
      "log", [](const py::handle &x) { return elementwise(x, gmmsig_log_array); }, py::arg("x"),
      "The natural logarithm of every value, by the library's own log (log(0) = -inf, log of a "
      "negative number nan, without warnings)");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const gmmsig::OutOfMemory &) {
      PyErr_SetString(PyExc_MemoryError, "gmmsig: out of memory");
    }
  });
  py::class_<Model>(m, "Model")
      .def(py::init<int, const py::list &, const std::string &>(), py::arg("nbands"),
           py::arg("classes"), py::arg("title") = "")
      .def_static(
          "read",
          [](const std::string &path) {
            std::vector<std::string> messages;
            std::unique_ptr<Model> model = Model::read(path, &messages);
            return py::make_tuple(std::move(model), messages);
          },
          py::arg("path"))
      .def("write", &Model::write, py::arg("path"), py::arg("trailer") = "")
      .def("write_priors", &Model::write_priors, py::arg("path"), py::arg("priors"))
      .def_property_readonly("nbands", &Model::nbands)
      .def_property_readonly("nclasses", &Model::nclasses)
      .def_property_readonly("title", &Model::title)
      .def_property_readonly("warnings", &Model::warnings)
      .def("classes", &Model::classes)
      .def("score", &Model::score, py::arg("X"), py::arg("n_threads") = -1);
  m.def(
      "contextual_estimate",
      [](const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> &counts,
         int nlabels) {
        require(counts.ndim() == 1 && counts.shape(0) == 3 + GMMSIG_CONTEXTUAL_CONFIGURATIONS,
                "counts must be what count_context returns");
        gmmsig_contextual_stats stats;
        gmmsig_contextual_stats_init(&stats, nlabels);
        // Copied byte for byte: an array that came back from a worker need not be aligned.
        std::vector<std::uint64_t> c(3 + GMMSIG_CONTEXTUAL_CONFIGURATIONS);
        std::memcpy(c.data(), counts.data(), sizeof(std::uint64_t) * c.size());
        stats.sites = c[0];
        stats.error_sites = c[1];
        stats.error_units = c[2];
        std::copy_n(c.data() + 3, GMMSIG_CONTEXTUAL_CONFIGURATIONS, stats.counts);
        gmmsig_contextual_estimate e;
        gmmsig_contextual_estimate_weight(&stats, &e);
        py::dict d;
        d["weight"] = e.weight;
        d["pseudo_likelihood"] = e.pseudo_likelihood;
        d["error_rate"] = e.error_rate;
        d["reliability"] = e.reliability;
        return d;
      },
      py::arg("counts"), py::arg("nlabels"),
      "The smoothing weight from the summed counts of Classifier.count_context.");
  py::class_<PyClassifier>(m, "Classifier")
      .def(py::init<py::object, const py::object &, double, double, const std::string &, bool,
                    const py::object &, const std::string &, double>(),
           py::arg("model"), py::arg("priors") = py::none(), py::arg("reject_fraction") = 0.0,
           py::arg("min_posterior") = 0.0, py::arg("segment") = "none", py::arg("raster") = false,
           py::arg("reject_value") = py::none(), py::arg("label") = "auto",
           py::arg("smooth_weight") = 0.0)
      .def("decide", &PyClassifier::decide, py::arg("X"), py::arg("want"),
           py::arg("check_finite") = false, py::arg("valid") = py::none(),
           py::arg("n_threads") = -1, py::arg("geometry") = py::none())
      .def("count_context", &PyClassifier::count_context, py::arg("X"), py::arg("valid"),
           py::arg("geometry"))
      .def_property_readonly("contextual_halo", &PyClassifier::contextual_halo)
      .def("read_priors", &PyClassifier::read_priors, py::arg("path"))
      .def_property_readonly("nclasses", &PyClassifier::nclasses)
      .def_property_readonly("nlabels", &PyClassifier::nlabels)
      .def_property_readonly("label_values", &PyClassifier::label_values)
      .def_property_readonly("class_names", &PyClassifier::class_names)
      .def_property_readonly("reject_label", &PyClassifier::reject_label)
      .def_property_readonly("label_dtype", &PyClassifier::label_dtype)
      .def_property_readonly("has_colour_table", &PyClassifier::has_colour_table)
      .def("categories", &PyClassifier::categories);
  bind_fitting(m);
  gmmsig::python::add_band_record(m);
  gmmsig::python::add_output_file(m);
#ifdef GMMSIG_PYTHON_ACCURACY
  gmmsig::python::add_accuracy(m);
#endif
  distributed_fit::add(m);
}
