// The fitting library's entry in the extension module gmmsig._core (see fitting_binding.cpp).
#ifndef GMMSIG_PYTHON_FITTING_BINDING_H
#define GMMSIG_PYTHON_FITTING_BINDING_H

#include <pybind11/pybind11.h>

#include "sigset/sigset.h"

// Adds fit_classes to the module, and training_samples where the raster I/O is built.
void bind_fitting(pybind11::module_ &m);

// The model of class C of a set of nbands bands as the fits return it: a dict of "weights" (k),
// "means" (k x nbands) and "covariances" (k x nbands x nbands), copied.
pybind11::dict mixture_of(const ClassSig &C, int nbands);

#endif  // GMMSIG_PYTHON_FITTING_BINDING_H
