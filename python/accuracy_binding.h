// The Python binding of the accuracy assessment (python/accuracy_binding.cpp).
#ifndef GMMSIG_PYTHON_ACCURACY_BINDING_H
#define GMMSIG_PYTHON_ACCURACY_BINDING_H

#include <pybind11/pybind11.h>

namespace gmmsig {
namespace python {

// Adds assess_rasters to the module.
void add_accuracy(pybind11::module_ &m);

}  // namespace python
}  // namespace gmmsig

#endif  // GMMSIG_PYTHON_ACCURACY_BINDING_H
