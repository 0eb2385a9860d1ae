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
#include <memory>  // std::unique_ptr
#include <string>
#include <sys/stat.h>  // lstat, stat, fchmod, umask
#include <unistd.h>    // close, unlink
#include <utility>
#include <vector>

#include "application/classifier/classifier.h"
#include "application/decision/decision.h"
#include "classify/prepare.h"
#include "classify/scoring.h"
#include "numerics/parallel/thread_pool.h"
#include "python/fitting_binding.h"
#include "sigset/sigfile.h"
#include "sigset/sigset.h"
#include "storage/alloc_util.h"
#include "storage/status.h"

#include "python/band_record_binding.h"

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
    const SigSet &S = model->set_;
    require(S.nbands > 0, path + ": no band count (\"nbands:\") in the signature set");
    require(S.nclasses > 0, path + ": no class in the signature set");
    model->prepare_read();
    return model;
  }

  // Writes the set to path in the tagged text format, every number exactly. A regular file (or
  // a new one) appears whole or not at all: the text goes to a temporary file beside it, renamed
  // over it when complete (a symbolic link is followed, so the file it names is replaced). A path
  // that is not a regular file (a device, a pipe) is written directly.
  // trailer: text written after the set (the band record's line, or nothing).
  void write(const std::string &path, const std::string &trailer = "") const {
    std::string target = path;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      char *resolved = realpath(path.c_str(), nullptr);
      if (resolved != nullptr) {
        target = resolved;
        std::free(resolved);
      }
    }
    const bool exists = stat(target.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
      FILE *fd = std::fopen(target.c_str(), "w");
      if (fd == nullptr) raise_os_error(path, errno);
      const int status = write_to(fd, trailer);
      const int code = errno;
      if (std::fclose(fd) != 0 || status != GMMSIG_OK) raise_os_error(path, code ? code : EIO);
      return;
    }
    std::vector<char> tmp(target.begin(), target.end());
    for (const char c : std::string(".XXXXXX")) tmp.push_back(c);
    tmp.push_back('\0');
    const int fdnum = mkstemp(tmp.data());
    if (fdnum < 0) raise_os_error(path, errno);
    // mkstemp makes the file private; give it the mode a new file gets, or the old file's.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fdnum, exists ? (info.st_mode & 07777) : (0666 & ~mask));
    FILE *fd = fdopen(fdnum, "w");
    int code = 0;
    bool ok = fd != nullptr;
    if (ok) {
      ok = write_to(fd, trailer) == GMMSIG_OK;
      code = errno;
      if (std::fclose(fd) != 0) {
        if (ok) code = errno;
        ok = false;
      }
    } else {
      code = errno;
      close(fdnum);
    }
    if (ok && std::rename(tmp.data(), target.c_str()) != 0) {
      ok = false;
      code = errno;
    }
    if (!ok) {
      unlink(tmp.data());
      raise_os_error(path, code ? code : EIO);
    }
  }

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
               const py::object &reject_value, const std::string &label)
      : owner_(std::move(model)), model_(owner_.cast<const Model &>()) {
    gmmsig::ClassifierOptions o;
    o.raster = raster;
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
  py::dict decide(const py::handle &X_arg, const std::vector<std::string> &want, bool check_finite,
                  const py::object &valid_arg, int nthreads) const {
    const InArray X = model_.take_samples(X_arg);
    const py::ssize_t n = X.shape(0);
    const py::ssize_t nc = classifier_->nclasses();
    const int nb = model_.nbands();
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> valid;
    if (!valid_arg.is_none()) {
      valid =
          py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(valid_arg);
      if (!valid) throw py::error_already_set();
      require(valid.ndim() == 1 && valid.shape(0) == n, "valid must have one entry per row");
    }
    if (check_finite) {
      FiniteCheck finite;
      {
        py::gil_scoped_release unlocked;
        const double *in = X.data();
        for (py::ssize_t r = 0; r < n; ++r) finite.note(in + r * nb, nb);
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
    gmmsig::SampleWindow window;
    window.samples = X.data();
    window.count = static_cast<std::size_t>(n);
    window.valid = valid_arg.is_none() ? nullptr : valid.data();
    int status;
    {
      py::gil_scoped_release unlocked;
      const int threads = resolve_threads(nthreads);
      if (threads > 1 && n > 256) {
        gmmsig::ThreadPool pool(threads);
        status = classifier_->decide(window, out, &pool);
      } else {
        status = classifier_->decide(window, out, nullptr);
      }
    }
    if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
    require(status == GMMSIG_OK, "the samples were refused");
    return result;
  }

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

PYBIND11_MODULE(_core, m) {
  m.doc() = "gmmsig library entries for the gmmsig package";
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
      .def_property_readonly("nbands", &Model::nbands)
      .def_property_readonly("nclasses", &Model::nclasses)
      .def_property_readonly("title", &Model::title)
      .def_property_readonly("warnings", &Model::warnings)
      .def("classes", &Model::classes)
      .def("score", &Model::score, py::arg("X"), py::arg("n_threads") = -1);
  py::class_<PyClassifier>(m, "Classifier")
      .def(py::init<py::object, const py::object &, double, double, const std::string &, bool,
                    const py::object &, const std::string &>(),
           py::arg("model"), py::arg("priors") = py::none(), py::arg("reject_fraction") = 0.0,
           py::arg("min_posterior") = 0.0, py::arg("segment") = "none", py::arg("raster") = false,
           py::arg("reject_value") = py::none(), py::arg("label") = "auto")
      .def("decide", &PyClassifier::decide, py::arg("X"), py::arg("want"),
           py::arg("check_finite") = false, py::arg("valid") = py::none(),
           py::arg("n_threads") = -1)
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
}
