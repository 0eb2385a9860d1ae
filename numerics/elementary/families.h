// The array entries of each kernel family (exp_log_vector.h built three times: portable, AVX2,
// AVX-512). elementary.cpp calls the AVX2 and AVX-512 ones only where the processor has them.
// Private to the module.
#ifndef GMMSIG_ELEMENTARY_FAMILIES_H
#define GMMSIG_ELEMENTARY_FAMILIES_H

#include <stddef.h>  // size_t

namespace gmmsig {
namespace elementary {

#define GMMSIG_ELEMENTARY_FAMILY(family)                \
  namespace family {                                    \
  void exp_array(const double *x, double *y, size_t n); \
  void log_array(const double *x, double *y, size_t n); \
  }
GMMSIG_ELEMENTARY_FAMILY(portable)
GMMSIG_ELEMENTARY_FAMILY(avx2)
GMMSIG_ELEMENTARY_FAMILY(avx512)
#undef GMMSIG_ELEMENTARY_FAMILY

}  // namespace elementary
}  // namespace gmmsig

#endif  // GMMSIG_ELEMENTARY_FAMILIES_H
