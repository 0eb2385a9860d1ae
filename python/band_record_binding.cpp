// gmmsig._core's entries of the band record. Descriptions cross as bytes (a source's may be any
// bytes); the package decodes them. Library texts become the exceptions' messages.
#include "python/band_record_binding.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>  // std::bad_alloc
#include <string>
#include <vector>

#include "sigset/band_record.h"
#include "storage/status.h"

namespace py = pybind11;

namespace gmmsig {
namespace python {
namespace {

// Two entries build a Record from Python's positions and descriptions, then write it as a line or
// match it with a source; the third fills a Record from a file and copies its contents out.
// Record's destructor releases the C struct on every way out, exceptions included. The library
// hands its texts to a callback that appends them to the std::string behind the user pointer, so
// it touches no Python object. Status codes become exceptions only after the streams are closed
// and the interpreter lock is held.
void collect(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

// Owns a record for the length of a call.
struct Record {
  GmmsigBandRecord r;
  // Runs before anything can throw, so the destructor has an initialised struct to release even
  // when set() refuses its arguments.
  Record() { gmmsig_band_record_init(&r); }
  ~Record() { gmmsig_band_record_release(&r); }
  // A copy would hold the same pointers and release them a second time.
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  void set(const std::vector<int> &positions, const std::vector<std::string> &descriptions) {
    // The C call gets one count for both arrays: 3 positions with 2 descriptions would let it read
    // past the end of d.
    if (positions.empty() || descriptions.size() != positions.size())
      throw py::value_error("give one description (b'' for none) per band position");
    std::vector<const char *> d;
    for (const std::string &text : descriptions) {
      // A C string ends at its first NUL, so b'a\0b' would be passed on as b'a'; it is refused
      // instead of cut.
      if (text.find('\0') != std::string::npos)
        throw py::value_error("a band description holds a NUL byte");
      d.push_back(text.c_str());
    }
    const int status =
        gmmsig_band_record_set(&r, static_cast<int>(positions.size()), positions.data(), d.data());
    if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != GMMSIG_OK) throw py::value_error("band positions count from 1");
  }
};

py::bytes band_record_line(const std::vector<int> &positions,
                           const std::vector<std::string> &descriptions) {
  Record record;
  record.set(positions, descriptions);
  char *buffer = nullptr;
  std::size_t size = 0;
  // The stream allocates buffer itself; buffer and size are dependable only once it is flushed or
  // closed, hence fclose before the copy.
  FILE *f = open_memstream(&buffer, &size);
  if (f == nullptr) throw std::bad_alloc();
  const int status = gmmsig_band_record_write(f, &record.r);
  std::fclose(f);
  std::string line(buffer, size);
  std::free(buffer);
  // Checked after free, so that throwing leaks nothing.
  if (status != GMMSIG_OK) throw std::bad_alloc();
  return py::bytes(line);
}

// (positions, descriptions, messages) of the record in the file at path; empty lists without one.
py::tuple read_band_record(const std::string &path, int nbands) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Takes errno as fopen left it, so no other call may come between; a missing file becomes
    // FileNotFoundError.
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  Record record;
  std::string messages;
  int status;
  {
    py::gil_scoped_release unlocked;
    status = gmmsig_band_record_read(f, nbands, &record.r, collect, &messages);
    std::fclose(f);
  }
  if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != GMMSIG_OK) {
    // Set afresh, since fclose and retaking the lock may have changed errno.
    errno = EIO;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  std::vector<int> positions(record.r.positions, record.r.positions + record.r.nbands);
  py::list descriptions;
  // Copies the bytes up to the NUL, which must happen before record is released on return.
  for (int i = 0; i < record.r.nbands; ++i)
    descriptions.append(py::bytes(record.r.descriptions[i]));
  return py::make_tuple(positions, descriptions, messages);
}

// The source bands for the recorded ones; ValueError naming both when they contradict.
std::vector<int> match_bands(const std::vector<int> &positions,
                             const std::vector<std::string> &descriptions, int source_nbands,
                             const std::vector<std::string> &source_descriptions,
                             const std::string &source_name, const std::string &set_name) {
  Record record;
  record.set(positions, descriptions);
  // An empty list means that no source descriptions are known and is passed as a null pointer;
  // otherwise 4 bands with 3 descriptions are refused.
  if (!source_descriptions.empty() && static_cast<int>(source_descriptions.size()) != source_nbands)
    throw py::value_error("give one source description per source band, or none");
  std::vector<const char *> source;
  for (const std::string &text : source_descriptions) source.push_back(text.c_str());
  // One slot per recorded position, for the match to fill.
  std::vector<int> bands(positions.size());
  std::string message;
  const int status = gmmsig_band_record_match(
      &record.r, source_nbands, source.empty() ? nullptr : source.data(), source_name.c_str(),
      set_name.c_str(), bands.data(), collect, &message);
  if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != GMMSIG_OK) throw py::value_error(message);
  return bands;
}

}  // namespace

void add_band_record(py::module_ &m) {
  // The py::arg names are the keywords Python callers may use, so renaming one changes the
  // interface.
  m.def("band_record_line", &band_record_line, py::arg("positions"), py::arg("descriptions"));
  m.def("read_band_record", &read_band_record, py::arg("path"), py::arg("nbands"));
  m.def("match_bands", &match_bands, py::arg("positions"), py::arg("descriptions"),
        py::arg("source_nbands"), py::arg("source_descriptions"), py::arg("source_name"),
        py::arg("set_name"));
}

}  // namespace python
}  // namespace gmmsig
