// Numbers shared by every Gaussian normalising constant of gmmsig, so that the estimation and the
// class likelihood agree on log_const. C++ only, private to the library.
#ifndef GMMSIG_KERNELS_GAUSSIAN_H
#define GMMSIG_KERNELS_GAUSSIAN_H

namespace gmmsig {

// 2 pi as the ten-digit constant of the log normalising constant; ln(6.283185308) is slightly
// larger than ln(2 pi), and results are compared bit for bit with it.
constexpr double kTwoPi = 6.283185308;

}  // namespace gmmsig

#endif  // GMMSIG_KERNELS_GAUSSIAN_H
