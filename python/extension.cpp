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
#include <functional>
#include <string>
#include <sys/stat.h>  // lstat, stat, fchmod, umask
#include <unistd.h>    // close, unlink
#include <utility>
#include <vector>

#include "application/labels/labels.h"
#include "classify/prepare.h"
#include "classify/scoring.h"
#include "application/decision/decision.h"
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

// Thread count of a call: 0 = all cores, a negative value = the library's default
// (GMMSIG_NUM_THREADS, else 1).
int resolve_threads(int nthreads) {
  if (nthreads < 0) nthreads = gmmsig::threads_from_environment(1);
  return nthreads == 0 ? gmmsig::available_cores() : nthreads;
}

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

// The priors argument of a decision among c classes: null for None (equal priors), else the
// values of the array kept in *keep, checked as gmmsig_check_priors checks them.
const double *take_priors(const py::object &arg, py::ssize_t c, InArray *keep) {
  if (arg.is_none()) return nullptr;
  *keep = take(arg);
  require(keep->ndim() == 1 && keep->shape(0) == c, "one prior per class is needed");
  require(gmmsig_check_priors(keep->data(), static_cast<int>(c)) == GMMSIG_OK,
          "priors must be finite, not negative, and not all 0");
  return keep->data();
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

// One label per row of X (n rows), filled by body(begin, end, labels, finite) over contiguous
// ranges of rows on nthreads threads (resolve_threads) with the interpreter lock released; then
// the rows body noted in finite raise ValueError.
using LabelBody =
    std::function<void(std::size_t begin, std::size_t end, std::int64_t *labels, FiniteCheck &)>;
py::array_t<std::int64_t> label_rows(py::ssize_t n, int nthreads, const LabelBody &body) {
  py::array_t<std::int64_t> out(n);
  std::int64_t *labels = out.mutable_data();
  FiniteCheck finite;
  {
    py::gil_scoped_release unlocked;
    const auto range = [&](std::size_t begin, std::size_t end) {
      body(begin, end, labels, finite);
    };
    const int threads = resolve_threads(nthreads);
    if (threads == 1) {
      range(0, static_cast<std::size_t>(n));
    } else {
      gmmsig::ThreadPool pool(threads);
      gmmsig::parallel_for(pool, static_cast<std::size_t>(n), range);
    }
  }
  finite.raise();
  return out;
}

// The colour table entries of labels 0..nlabels-1 of a label raster, as (red, green, blue)
// tuples: gmmclassify's colours (label_colour).
py::list label_colours(int nlabels) {
  require(nlabels >= 0, "nlabels must not be negative");
  py::list out;
  for (int w = 0; w < nlabels; ++w) {
    unsigned char rgb[3];
    gmmsig::label_colour(w, rgb);
    out.append(py::make_tuple(int{rgb[0]}, int{rgb[1]}, int{rgb[2]}));
  }
  return out;
}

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

  // The labels gmmclassify gives the classes by default (class numbers where they are distinct
  // and, for a raster, not 0 and within 32 bits; else positions from 1) and their names.
  py::tuple default_labels(bool for_raster) const {
    const gmmsig::LabelKind kind = gmmsig::default_label_kind(set_, for_raster);
    std::vector<long> labels;
    std::vector<std::string> names;
    for (int c = 0; c < set_.nclasses; ++c) {
      labels.push_back(gmmsig::class_label(set_, c, kind));
      names.push_back(gmmsig::class_label_text(set_, c, gmmsig::LabelKind::name));
    }
    return py::make_tuple(labels, names);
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

  // The winner of every row of X, its scores never kept whole: the class of largest posterior
  // with the given priors (None: equal), as decide gives it. Runs of samples are scored on the
  // threads, each into a small buffer of its own.
  // With check_finite, a row holding a value that is not finite raises ValueError instead.
  py::array_t<std::int64_t> winners(const py::handle &X_arg, const py::object &priors_arg,
                                    bool check_finite, int nthreads) const {
    const InArray X = take_samples(X_arg);
    const py::ssize_t n = X.shape(0), c = set_.nclasses;
    require(c >= 1, "the model has no class");
    InArray priors;
    const double *p = take_priors(priors_arg, c, &priors);
    const double *in = X.data();
    const int nb = set_.nbands;
    return label_rows(
        n, nthreads,
        [&](std::size_t begin, std::size_t end, std::int64_t *res, FiniteCheck &finite) {
          constexpr std::size_t kRun = 1024;
          std::vector<double> scores(kRun * static_cast<std::size_t>(c));
          for (std::size_t first = begin; first < end; first += kRun) {
            const int count = static_cast<int>(std::min(kRun, end - first));
            ClassLogLikelihood_batch(in + first * nb, count, scores.data(), &set_, 1);
            for (int r = 0; r < count; ++r) {
              const double *row = scores.data() + static_cast<std::size_t>(r) * c;
              int w = -1;
              gmmsig_posteriors(row, static_cast<int>(c), p, nullptr, &w);
              res[first + r] = w;
              // A sample holding a value that is not finite gets no finite score from any class,
              // so only samples whose winning score is not finite need the test.
              if (check_finite && (w < 0 || !std::isfinite(row[w])))
                finite.note(in + (first + r) * nb, nb);
            }
          }
        });
  }

  // The most probable component of every row of X in this set's mixture, weights included, by
  // gmmsig_most_probable_component with equal priors (the rule of gmmclassify --segment), its
  // batch form scoring runs of rows at once: its position through the classes in order from 0,
  // or -1 where no component takes the row.
  // With check_finite, a row holding a value that is not finite raises ValueError instead.
  py::array_t<std::int64_t> components(const py::handle &X_arg, bool check_finite,
                                       int nthreads) const {
    const InArray X = take_samples(X_arg);
    const py::ssize_t n = X.shape(0);
    require(set_.nclasses >= 1, "the model has no class");
    const double *in = X.data();
    const int nb = set_.nbands;
    std::atomic<bool> exhausted{false};
    auto labels = label_rows(
        n, nthreads,
        [&](std::size_t begin, std::size_t end, std::int64_t *res, FiniteCheck &finite) {
          constexpr std::size_t kRun = 16384;  // the entry itself scores a bounded run at a time
          std::vector<int> best(kRun);
          for (std::size_t first = begin; first < end; first += kRun) {
            const std::size_t count = std::min(kRun, end - first);
            const int status = gmmsig_most_probable_components(
                &set_, in + first * nb, count, nullptr, best.data(), nullptr, nullptr, nullptr);
            if (status != GMMSIG_OK) {  // no exception may leave a worker thread
              exhausted = true;
              return;
            }
            for (std::size_t r = 0; r < count; ++r) {
              res[first + r] = best[r];
              // Every term of a sample holding a value that is not finite is -infinity or not a
              // number, so only samples that no component takes need the test.
              if (check_finite && best[r] < 0) finite.note(in + (first + r) * nb, nb);
            }
          }
        });
    if (exhausted) throw std::bad_alloc();
    return labels;
  }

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

// The decision of every row of class log-likelihoods scores (n, c) with priors (c relative
// weights, or None for equal priors): (posteriors (n, c), winners (n; -1 where no class takes
// part), joint (n, c): the log-likelihood plus ln(prior / sum of priors), or the log-likelihood
// itself for equal priors). Posteriors and winners are the decision module's.
py::tuple decide(const py::handle &scores_arg, const py::object &priors_arg) {
  const InArray scores = take(scores_arg);
  require(scores.ndim() == 2 && scores.shape(1) >= 1, "scores must be a 2-D array");
  const py::ssize_t n = scores.shape(0), c = scores.shape(1);
  require(c <= INT_MAX, "too many classes");
  InArray priors;
  const double *p = take_priors(priors_arg, c, &priors);
  std::vector<double> log_prior(static_cast<size_t>(c), 0.0);
  if (p != nullptr) {
    double sum = 0.0;
    for (py::ssize_t j = 0; j < c; ++j) sum += p[j];
    for (py::ssize_t j = 0; j < c; ++j) log_prior[j] = std::log(p[j] / sum);
  }
  py::array_t<double> post({n, c}), joint({n, c});
  py::array_t<int> winners(n);
  const double *s = scores.data();
  double *po = post.mutable_data(), *jo = joint.mutable_data();
  int *w = winners.mutable_data();
  {
    py::gil_scoped_release unlocked;
    for (py::ssize_t r = 0; r < n; ++r) {
      gmmsig_posteriors(s + r * c, static_cast<int>(c), p, po + r * c, w + r);
      for (py::ssize_t j = 0; j < c; ++j)
        jo[r * c + j] = p == nullptr ? s[r * c + j] : s[r * c + j] + log_prior[j];
    }
  }
  return py::make_tuple(post, winners, joint);
}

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
      .def("default_labels", &Model::default_labels, py::arg("for_raster"))
      .def("score", &Model::score, py::arg("X"), py::arg("n_threads") = -1)
      .def("winners", &Model::winners, py::arg("X"), py::arg("priors"), py::arg("check_finite"),
           py::arg("n_threads") = -1)
      .def("components", &Model::components, py::arg("X"), py::arg("check_finite"),
           py::arg("n_threads") = -1);
  bind_fitting(m);
  m.def("decide", &decide, py::arg("scores"), py::arg("priors"));
  m.def("label_colours", &label_colours, py::arg("nlabels"));
  gmmsig::python::add_band_record(m);
}
