// gmmsig._core.fit_classes: the fitting library's one entry (application/fitting) seen from
// Python. Rows of X with their class positions and weights go into the library's draw (no cap),
// the fit runs on a thread of its own with the interpreter lock released (a signal such as
// Ctrl-C stops it within one EM pass), and the set, the per-class reports, the
// training shares and the library's texts come back as arrays and lists; nothing is printed.
#include "python/fitting_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <climits>  // INT_MAX
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "application/fitting/fitting.h"
#include "application/fitting/fitting_detail.h"
#include "numerics/parallel/thread_pool.h"
#ifdef GMMSIG_PYTHON_RASTER_TRAINING
#include "application/training/training.h"
#endif

namespace py = pybind11;

namespace {

using InArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

void require(bool ok, const std::string &message) {
  if (!ok) throw py::value_error(message);
}

// Runs work on a thread of its own with the interpreter lock released, while this thread looks
// for signals (Ctrl-C) every 50 ms: a signal whose handler raises (KeyboardInterrupt) asks the fit
// to stop, waits for it (one EM pass), and the exception reaches the caller. Where no thread can
// be started the work runs here, uninterruptible. An exception of the work is raised here.
void run_interruptible(const std::function<void()> &work, gmmsig::FitStop *stop) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::exception_ptr failure;
  const auto body = [&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  };
  std::thread worker;
  try {
    worker = std::thread(body);
  } catch (const std::system_error &) {
    py::gil_scoped_release unlocked;
    body();
  }
  bool interrupted = false;
  while (worker.joinable()) {
    {
      py::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> lock(mutex);
      if (changed.wait_for(lock, std::chrono::milliseconds(interrupted ? 1000 : 50),
                           [&] { return done; })) {
        lock.unlock();
        worker.join();
        break;
      }
    }
    if (!interrupted && PyErr_CheckSignals() != 0) {
      interrupted = true;
      stop->request();
    }
  }
  if (interrupted) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

const char *level_name(gmmsig::FitMessageLevel level) {
  switch (level) {
    case gmmsig::FitMessageLevel::note: return "note";
    case gmmsig::FitMessageLevel::warning: return "warning";
    case gmmsig::FitMessageLevel::error: break;
  }
  return "error";
}

// Fits one class per position 0 .. len(labels) - 1: row i of X (n, nbands) with weight w[i]
// belongs to class classes[i]. labels name the classes in messages. n_start, order, diagonal
// and cov_floor (negative: auto) are the library's options, with Python's parameter names in its
// advice; n_threads as every entry of the extension takes it (0 every core, negative the
// library's default: GMMSIG_NUM_THREADS, else every core). Returns a dict: "classes" (per class
// "weights", "means", "covariances", "rissanen_path" (k, 2), "single_gaussian", "kept_start",
// "start"), "priors" and "messages" ((level, text) pairs, level "note", "warning" or "error"). A
// refused fit raises ValueError with the library's error texts (every text, as above, in its
// attribute "messages"); exhaustion raises MemoryError; a signal whose handler raises
// (KeyboardInterrupt) stops the fit and its exception is raised.
py::dict fit_classes(const py::handle &X_arg, const py::handle &classes_arg,
                     const py::handle &w_arg, const std::vector<std::string> &labels, int n_start,
                     int order, bool diagonal, double cov_floor, int n_threads) {
  const InArray X = InArray::ensure(X_arg), w = InArray::ensure(w_arg);
  const IndexArray cls = IndexArray::ensure(classes_arg);
  if (!X || !w || !cls) throw py::error_already_set();
  require(X.ndim() == 2 && X.shape(0) > 0 && X.shape(1) > 0, "X must be a non-empty 2-D array");
  require(X.shape(1) <= INT_MAX, "too many features");
  require(labels.size() <= static_cast<std::size_t>(INT32_MAX), "too many classes");
  require(w.ndim() == 1 && w.shape(0) == X.shape(0), "one weight per sample is needed");
  require(cls.ndim() == 1 && cls.shape(0) == X.shape(0), "one class per sample is needed");
  require(n_start >= 1 && order >= 0, "n_start must be positive and order not negative");
  const py::ssize_t n = X.shape(0);
  const int nbands = static_cast<int>(X.shape(1));
  const long nclasses = static_cast<long>(labels.size());
  for (py::ssize_t i = 0; i < n; ++i)
    require(cls.at(i) >= 0 && cls.at(i) < nclasses, "a class position is out of range");

  gmmsig::FittingOptions o;
  o.subclasses = n_start;
  o.order = order;
  o.diagonal = diagonal;
  o.cov_floor = cov_floor;
  o.threads = gmmsig_threads(n_threads);  // the library's rule: 0 every core, < 0 the default
  o.names.subclasses = "n_components";
  o.names.order = "order";
  o.names.cov_floor = "cov_floor";
  o.names.diagonal = "covariance_type='diag'";
  o.names.max_samples = "";

  std::vector<std::pair<gmmsig::FitMessageLevel, std::string>> messages;
  gmmsig::FitCallbacks callbacks;
  callbacks.message = [&](gmmsig::FitMessageLevel level, const std::string &text) {
    messages.emplace_back(level, text);
  };
  // The estimation's own texts (a lowered count, a rejection) are kept as notes, one per line.
  callbacks.estimation_text = [&](const std::string &text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      if (end > begin)
        messages.emplace_back(gmmsig::FitMessageLevel::note, text.substr(begin, end - begin));
      begin = end + 1;
    }
  };
  gmmsig::FitResult result;
  gmmsig::FitStatus status = gmmsig::FitStatus::ok;
  gmmsig::FitStop stop;
  const auto run = [&] {
    gmmsig::TrainingDraw draw(nbands, o);
    const double *x = X.data(), *weights = w.data();
    const std::int64_t *c = cls.data();
    for (py::ssize_t i = 0; i < n; ++i)
      draw.add(static_cast<long>(c[i]), x + i * nbands, weights[i], static_cast<std::uint64_t>(i));
    gmmsig::TrainingSet samples = draw.finish();
    // Every position is a class, also one without a row (refused below as having no sample).
    for (long k = 0, present = 0; k < nclasses; ++k) {
      if (present < static_cast<long>(samples.classes.size()) &&
          samples.classes[static_cast<std::size_t>(present)].number == k) {
        ++present;
        continue;
      }
      gmmsig::TrainingClass empty;
      empty.number = k;
      empty.samples = gmmsig::Reservoir(nbands, 0);
      samples.classes.insert(samples.classes.begin() + present, std::move(empty));
      ++present;
    }
    for (gmmsig::TrainingClass &t : samples.classes) {
      t.label = labels[static_cast<std::size_t>(t.number)];
      t.number += 1;
    }
    status = gmmsig::fit_classes(o, &samples, callbacks, &result, &stop);
  };
  run_interruptible(run, &stop);
  if (status == gmmsig::FitStatus::out_of_memory) throw std::bad_alloc();
  py::list texts;
  std::string errors;
  for (const auto &m : messages) {
    texts.append(py::make_tuple(level_name(m.first), m.second));
    if (m.first == gmmsig::FitMessageLevel::error)
      errors += (errors.empty() ? "" : "; ") + m.second;
  }
  if (status != gmmsig::FitStatus::ok) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(errors);
    error.attr("messages") = texts;
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
  }
  py::list classes;
  for (int c = 0; c < result.set.nclasses; ++c) {
    const ClassSig &C = result.set.classes[c];
    const gmmsig::ClassReport &report = result.classes[static_cast<std::size_t>(c)];
    py::array_t<double> path(
        {static_cast<py::ssize_t>(report.rissanen_path.size()), py::ssize_t{2}});
    for (std::size_t r = 0; r < report.rissanen_path.size(); ++r) {
      path.mutable_at(r, 0) = report.rissanen_path[r].first;
      path.mutable_at(r, 1) = report.rissanen_path[r].second;
    }
    py::dict d_out = mixture_of(C, nbands);
    d_out["rissanen_path"] = path;
    d_out["single_gaussian"] = report.single_gaussian;
    d_out["kept_start"] = report.kept_start;
    d_out["start"] = report.start;
    classes.append(d_out);
  }
  py::array_t<double> priors(static_cast<py::ssize_t>(result.priors.size()));
  for (std::size_t c = 0; c < result.priors.size(); ++c) priors.mutable_at(c) = result.priors[c];
  py::dict out;
  out["classes"] = classes;
  out["priors"] = priors;
  out["messages"] = texts;
  return out;
}

// Why a mixture of weights (k), means (k, d) and full covariances (k, d, d) cannot be scored, by
// the check the fitting library makes of every kept model (a weight that is a positive normal
// number, finite means, a positive-definite covariance with a finite determinant), naming the
// first component that fails ("component 2 has ..."); "" when it can. Symmetry is the caller's.
std::string model_fault(const py::handle &w_arg, const py::handle &m_arg, const py::handle &c_arg) {
  const InArray w = InArray::ensure(w_arg), m = InArray::ensure(m_arg), c = InArray::ensure(c_arg);
  if (!w || !m || !c) throw py::error_already_set();
  require(w.ndim() == 1 && m.ndim() == 2 && c.ndim() == 3 && m.shape(0) == w.shape(0) &&
              c.shape(0) == w.shape(0) && c.shape(1) == m.shape(1) && c.shape(2) == m.shape(1),
          "weights (k), means (k, d) and covariances (k, d, d) are needed");
  require(m.shape(1) >= 1 && m.shape(1) <= INT_MAX && w.shape(0) <= INT_MAX, "bad model shape");
  const int k = static_cast<int>(w.shape(0)), d = static_cast<int>(m.shape(1));
  gmmsig::FitResult holder;  // releases the set
  SigSet &set = holder.set;
  I_SigSetNBands(&set, d);
  ClassSig *cls = I_NewClassSig(&set);
  for (int s = 0; s < k; ++s) {
    SubSig *sub = I_NewSubSig(&set, cls);
    sub->pi = w.at(s);
    std::copy_n(m.data(s, 0), d, sub->means);
    for (int i = 0; i < d; ++i) std::copy_n(c.data(s, i, 0), d, sub->covar[i]);
  }
  std::string why = gmmsig::degenerate_model(*cls, d);
  if (why.compare(0, 9, "subclass ") == 0) why.replace(0, 9, "component ");
  return why;
}

#ifdef GMMSIG_PYTHON_RASTER_TRAINING
// The training samples of a raster as gmmfit gathers them (application/training): the image's
// bands (a list as --bands takes it, or None for all), a label raster or vector areas (or None),
// and the draw of max_samples a class (0 keeps all) with seed, at most max_classes classes.
// Returns a dict: "X" (n, bands) by class and in raster order within a class, "y" (n) class
// numbers, "names" {number: name} where the vector areas name them, "seen" {number: pixels
// offered}, "integers" (every band used has an integer type) and "notes". ValueError with gmmfit's
// message (Python's parameter names) when the inputs cannot be opened, read or used.
py::dict training_samples(const std::string &image, const py::object &bands,
                          const py::object &training, const py::object &class_field,
                          const py::object &layer, bool all_touched, long long max_samples,
                          std::uint64_t seed, long long max_classes) {
  require(max_samples >= 0 && max_classes >= 0, "max_samples and max_classes must not be negative");
  gmmsig::RasterTrainingSource source;
  source.image = image;
  source.bands_given = !bands.is_none();
  if (source.bands_given) source.bands = bands.cast<std::string>();
  if (!training.is_none()) source.training = training.cast<std::string>();
  if (!class_field.is_none()) source.class_field = class_field.cast<std::string>();
  if (!layer.is_none()) source.layer = layer.cast<std::string>();
  source.all_touched = all_touched;
  source.names = {"bands", "class_field", "layer", "all_touched", "max_classes"};
  gmmsig::FittingOptions o;
  o.max_samples = static_cast<std::size_t>(max_samples);
  o.seed = seed;
  o.max_classes = static_cast<std::size_t>(max_classes);
  gmmsig::RasterTraining raster;
  gmmsig::TrainingSet samples;
  std::string error;
  bool ok;
  {
    py::gil_scoped_release unlocked;
    ok = raster.open(source, &error) == gmmsig::RasterTraining::ok &&
         raster.read(o, &samples, &error);
  }
  if (!ok) throw py::value_error(error);
  std::size_t n = 0;
  for (const gmmsig::TrainingClass &c : samples.classes) n += c.samples.size();
  const py::ssize_t nb = samples.nbands;
  py::array_t<double> X({static_cast<py::ssize_t>(n), nb});
  py::array_t<std::int64_t> y(static_cast<py::ssize_t>(n));
  py::dict names, seen;
  std::size_t row = 0;
  for (const gmmsig::TrainingClass &c : samples.classes) {
    for (std::size_t i = 0; i < c.samples.size(); ++i, ++row) {
      std::copy_n(c.samples.row(i), nb, X.mutable_data(static_cast<py::ssize_t>(row), 0));
      y.mutable_at(static_cast<py::ssize_t>(row)) = c.number;
    }
    if (!c.name.empty()) names[py::int_(c.number)] = c.name;
    seen[py::int_(c.number)] = c.samples.seen();
  }
  py::dict out;
  out["X"] = X;
  out["y"] = y;
  out["names"] = names;
  out["seen"] = seen;
  out["integers"] = samples.integers;
  out["notes"] = raster.notes();
  return out;
}
#endif

}  // namespace

void bind_fitting(py::module_ &m) {
  m.attr("RASTER_MAX_SAMPLES") = gmmsig::kRasterMaxSamples;
  m.attr("RASTER_MAX_CLASSES") = gmmsig::kRasterMaxClasses;
#ifdef GMMSIG_PYTHON_RASTER_TRAINING
  m.def("training_samples", &training_samples, py::arg("image"), py::arg("bands"),
        py::arg("training"), py::arg("class_field"), py::arg("layer"), py::arg("all_touched"),
        py::arg("max_samples"), py::arg("seed"), py::arg("max_classes"));
#endif
  m.def("model_fault", &model_fault, py::arg("weights"), py::arg("means"), py::arg("covariances"));
  m.def("fit_classes", &fit_classes, py::arg("X"), py::arg("classes"), py::arg("sample_weight"),
        py::arg("labels"), py::arg("n_start"), py::arg("order"), py::arg("diagonal"),
        py::arg("cov_floor"), py::arg("n_threads"));
}

// Every fit's model, as fitting_binding.h says.
py::dict mixture_of(const ClassSig &C, int nbands) {
  const py::ssize_t k = C.nsubclasses, d = nbands;
  py::array_t<double> weights(k), means({k, d}), covs({k, d, d});
  for (py::ssize_t s = 0; s < k; ++s) {
    const SubSig &sub = C.subsigs[s];
    weights.mutable_at(s) = sub.pi;
    std::copy_n(sub.means, nbands, means.mutable_data(s, 0));
    for (int i = 0; i < nbands; ++i) std::copy_n(sub.covar[i], nbands, covs.mutable_data(s, i, 0));
  }
  py::dict out;
  out["weights"] = weights;
  out["means"] = means;
  out["covariances"] = covs;
  return out;
}
