// gmmsig._core's entries of the band record (sigset/band_record.h): the record's line, reading it
// from a signature file and matching it with a source's bands.
#ifndef GMMSIG_PYTHON_BAND_RECORD_BINDING_H
#define GMMSIG_PYTHON_BAND_RECORD_BINDING_H

#include <pybind11/pybind11.h>

namespace gmmsig {
namespace python {

// Adds band_record_line, read_band_record and match_bands to m.
void add_band_record(pybind11::module_ &m);

}  // namespace python
}  // namespace gmmsig

#endif  // GMMSIG_PYTHON_BAND_RECORD_BINDING_H
