// The fitting library's entry in the extension module gmmsig._core (see fitting_binding.cpp).
#ifndef GMMSIG_PYTHON_FITTING_BINDING_H
#define GMMSIG_PYTHON_FITTING_BINDING_H

#include <pybind11/pybind11.h>

// Adds fit_classes to the module, and training_samples where the raster I/O is built.
void bind_fitting(pybind11::module_ &m);

#endif  // GMMSIG_PYTHON_FITTING_BINDING_H
