// The eight-lane vocabulary of the AVX-512 kernel family: eight doubles side by side, loads and
// stores, lane masks and the exact exp shortcut, under the same names as the four-lane vocabulary
// (vector4.h), so that a kernel body written with `vec`, `vmask` and kLanes builds with either.
// A kernel file includes one of the two. Everything here has internal linkage and nothing from the
// C++ library is instantiated, so no code built for AVX-512 can stand in for other code at link
// time.
//
// The rule of vector4.h holds lane for lane: a lane never holds part of a sum; each lane's sums
// are accumulated from 0, term by term, in the plain loop's order and grouping, with multiplies
// and adds as separate instructions.
#ifndef GMMSIG_KERNELS_VECTOR8_H
#define GMMSIG_KERNELS_VECTOR8_H

#include <math.h>    // exp
#include <string.h>  // memcpy

namespace gmmsig {
namespace kernels {

namespace {

// Eight doubles: one register with AVX-512.
typedef double v8 __attribute__((vector_size(64)));
// Lane masks of comparisons: all bits set where true.
typedef long long m8 __attribute__((vector_size(64)));

typedef v8 vec;
typedef m8 vmask;
enum { kLanes = 8 };

inline v8 splat(double a) {
  const v8 v = {a, a, a, a, a, a, a, a};
  return v;
}
inline v8 load(const double *p) {
  v8 v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double *p, v8 v) { memcpy(p, &v, sizeof v); }

// |v| by clearing the sign bits (a not-a-number stays one).
inline v8 magnitude(v8 v) {
  m8 bits;
  memcpy(&bits, &v, sizeof bits);
  bits &= 0x7fffffffffffffffLL;
  memcpy(&v, &bits, sizeof v);
  return v;
}
inline bool all_lanes(m8 m) { return (m[0] & m[1] & m[2] & m[3] & m[4] & m[5] & m[6] & m[7]) != 0; }
inline m8 all_true() { return splat(0.0) == splat(0.0); }

// Largest difference for which the product of two differences stays finite (1e150 squared is
// 1e300).
constexpr double kSafeDifference = 1e150;

// exp(x) as the maths library gives it, without the call where the value is known exactly (see
// vector4.h).
inline double exact_exp(double x) { return x < -750.0 ? 0.0 : exp(x); }

}  // namespace
}  // namespace kernels
}  // namespace gmmsig

#endif  // GMMSIG_KERNELS_VECTOR8_H
