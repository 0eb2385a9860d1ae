// The eight-lane vocabulary of the AVX-512 kernel family: eight doubles side by side, loads and
// stores, lane masks and the exact exp shortcut, under the same names as the four-lane vocabulary
// (vector4.h), so that a kernel body written with `vec`, `vmask` and kLanes builds with either. The
// names live in namespace kernels::lanes8, so that a file of the AVX-512 family can hold bodies of
// both widths (`using namespace kernels::lanes8` in one namespace, `using namespace kernels` with
// vector4.h in another). Everything here has internal linkage and nothing from the
// C++ library is instantiated, so no code built for AVX-512 can stand in for other code at link
// time.
//
// The rule of vector4.h holds lane for lane: a lane never holds part of a sum; each lane's sums
// are accumulated from 0, term by term, in the plain loop's order and grouping, with multiplies
// and adds as separate instructions.
#ifndef GMMSIG_KERNELS_VECTOR8_H
#define GMMSIG_KERNELS_VECTOR8_H

#include <math.h>    // INFINITY
#include <string.h>  // memcpy
#if defined(__AVX512F__)
#include <immintrin.h>  // masked loads and stores
#endif

#include "numerics/elementary/elementary.h"
#include "numerics/kernels/block.h"

namespace gmmsig {
namespace kernels {
namespace lanes8 {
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

// Lanes 0 .. count - 1 (0 <= count <= 8) from p, the others 0; nothing past them is read.
inline v8 load_first(const double *p, int count) {
#if defined(__AVX512F__)
  return (v8)_mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << count) - 1), p);
#else
  v8 v = splat(0.0);
  for (int l = 0; l < count; l++) v[l] = p[l];
  return v;
#endif
}
// Lanes 0 .. count - 1 of v to p; nothing past them is written.
inline void store_first(double *p, v8 v, int count) {
#if defined(__AVX512F__)
  _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << count) - 1), (__m512d)v);
#else
  for (int l = 0; l < count; l++) p[l] = v[l];
#endif
}
// Entries 8c .. 8c + 7 of a row of n values; entries past the end read as 0.
inline v8 load_padded(const double *x, int c, int n) {
  return 8 * c + 8 <= n ? load(x + 8 * c) : load_first(x + 8 * c, n - 8 * c);
}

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

// exp(x), the library's own, without the call where the value is known exactly (see vector4.h).
inline double exact_exp(double x) { return x < -750.0 ? 0.0 : gmmsig_exp(x); }

// The block helpers of vector4.h for a block of kBlock samples held in two vectors, with the same
// results: row maximum (first value, then each strictly greater one; where it came from as a
// double), the maximum subtracted, and exp through the maximum.
inline void row_maximum(const double *v, int ns, double *max, double *top) {
  v8 m[2], where[2];
  for (int q = 0; q < 2; q++) {
    m[q] = load(v + 8 * q);
    where[q] = splat(0.0);
  }
  for (int k = 1; k < ns; k++)
    for (int q = 0; q < 2; q++) {
      const v8 x = load(v + k * kBlock + 8 * q);
      const m8 greater = x > m[q];
      m[q] = greater ? x : m[q];
      where[q] = greater ? splat(k) : where[q];
    }
  for (int q = 0; q < 2; q++) {
    store(max + 8 * q, m[q]);
    store(top + 8 * q, where[q]);
  }
}

inline void subtract_maximum(double *v, int ns, const double *max) {
  for (int k = 0; k < ns; k++)
    for (int q = 0; q < 2; q++)
      store(v + k * kBlock + 8 * q, load(v + k * kBlock + 8 * q) - load(max + 8 * q));
}

inline int exp_through_maximum(double *v, int t, double max, double top) {
  if (!(max - max == 0)) return 0;
  const int top_t = static_cast<int>(top);
  int k = 0;
  for (; k < top_t; k++) v[k * kBlock + t] = exact_exp(v[k * kBlock + t]);
  v[k * kBlock + t] = 1.0;
  return k + 1;
}

}  // namespace
}  // namespace lanes8
}  // namespace kernels
}  // namespace gmmsig

#endif  // GMMSIG_KERNELS_VECTOR8_H
