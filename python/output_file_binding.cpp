// gmmsig._core.OutputFile and commit_outputs: the programs' output files (io/output_file) for the
// package's writers. A file is prepared in a private directory beside its target, written there
// by name (rasterio, GDAL), and the files of one job are committed together: every file and side
// file forced to the disk, renamed with the handled signals waiting, the old files put back if a
// later step fails, the folders synced. Nothing is printed; failures raise OSError naming the file.
#include "python/output_file_binding.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <cstring>  // strerror
#include <memory>
#include <vector>

#include "io/output_file/output_file.h"

namespace py = pybind11;

namespace gmmsig {
namespace python {

void raise_file_error(int code, const std::string &what, const std::string &path) {
  PyObject *name = PyUnicode_DecodeFSDefault(path.c_str());
  if (name == nullptr) throw py::error_already_set();
  // OSError(errno, text, filename) is made the subclass that errno names (FileNotFoundError, ...).
  PyObject *error = PyObject_CallFunction(PyExc_OSError, "isN", code, what.c_str(), name);
  if (error == nullptr) throw py::error_already_set();
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
  Py_DECREF(error);
  throw py::error_already_set();
}

namespace {

// One output of a job. discard() (or the object's end) removes its private directory unless it was
// committed.
class PyOutputFile {
 public:
  explicit PyOutputFile(std::string path) : path_(std::move(path)) {}

  void open() {
    if (!file_) file_.reset(new OutputFile(path_));
    if (!file_->open()) {
      const int code = errno;
      file_.reset();
      raise_file_error(code, std::string("cannot create: ") + std::strerror(code), path_);
    }
    // The writer opens the file by name: the stream is closed (an empty file, on the disk).
    if (!file_->close_stream()) {
      const int code = errno;
      file_.reset();
      raise_file_error(code, std::string("cannot create: ") + std::strerror(code), path_);
    }
  }
  const std::string &path() const { return path_; }
  std::string write_path() const { return opened().write_path(); }
  void replaces_side_file(const std::string &suffix) { opened().replaces_side_file(suffix); }
  void discard() { file_.reset(); }
  OutputFile &opened() const {
    if (!file_) throw py::value_error(path_ + ": the output is not open");
    return *file_;
  }
  std::unique_ptr<OutputFile> &file() { return file_; }

 private:
  std::string path_;
  std::unique_ptr<OutputFile> file_;
};

void commit(const std::vector<PyOutputFile *> &outputs) {
  std::vector<OutputFile *> files;
  for (PyOutputFile *o : outputs) files.push_back(&o->opened());
  std::string failed;
  const bool ok = commit_outputs(files, &failed);
  const int code = errno;
  // Committed, or every private directory removed by the failure: nothing left to discard.
  for (PyOutputFile *o : outputs) o->file().reset();
  if (!ok) raise_file_error(code, std::string("cannot write: ") + std::strerror(code), failed);
}

}  // namespace

void add_output_file(py::module_ &m) {
  py::class_<PyOutputFile>(m, "OutputFile",
                           "An output written whole or not at all: open() prepares a private "
                           "directory beside path (an existing file that may not be written is "
                           "refused); the writer writes write_path by name; commit_outputs() puts "
                           "the files of a job in place together; discard() removes it unless "
                           "committed.")
      .def(py::init<std::string>(), py::arg("path"))
      .def("open", &PyOutputFile::open,
           "Prepares the output; raises OSError naming path when it cannot be created.")
      .def_property_readonly("path", &PyOutputFile::path)
      .def_property_readonly("write_path", &PyOutputFile::write_path,
                             "Where the writer writes the file (in the private directory, under "
                             "the output's own name, or path itself for a device or a pipe).")
      .def("replaces_side_file", &PyOutputFile::replaces_side_file, py::arg("suffix"),
           "Names a side file (path + suffix, such as '.aux.xml') that describes the output: one "
           "left beside the target is removed at the commit when the writer wrote none.")
      .def("discard", &PyOutputFile::discard,
           "Removes the private directory and what was written there, unless committed.");
  m.def("commit_outputs", &commit, py::arg("outputs"),
        "Commits the outputs of one job together: every file and side file forced to the disk, "
        "renamed into place with SIGINT, SIGTERM, SIGHUP and SIGQUIT waiting, the old files put "
        "back and the new ones removed when a step fails (OSError naming the output), the "
        "folders synced.");
}

}  // namespace python
}  // namespace gmmsig
