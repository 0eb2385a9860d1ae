// The vocabulary of the portable and AVX2 kernel families: four doubles side by side, loads and
// stores, lane masks, the exact exp shortcut and the row maximum of a block of samples. Included
// only by the kernel bodies, once per instruction set (numerics/kernels/CMakeLists.txt): everything
// here has internal linkage and nothing from the C++ library is instantiated, so no code built for
// AVX2 can stand in for portable code at link time.
//
// How the kernels keep their bits: a lane never holds part of a sum. The lanes of one vector hold
// different sums, each still accumulated from 0, term by term, in the plain loop's order, with each
// term's products grouped as in the plain loop. Multiplies and adds stay separate instructions (the
// project builds with -ffp-contract=off).
#ifndef GMMSIG_KERNELS_VECTOR4_H
#define GMMSIG_KERNELS_VECTOR4_H

#include <math.h>    // INFINITY
#include <string.h>  // memcpy

#include "numerics/elementary/elementary.h"
#include "numerics/kernels/block.h"

namespace gmmsig {
namespace kernels {

namespace {

// Four doubles. Built for AVX2 this is one register; built for SSE2 the compiler splits every
// operation into two identical halves.
typedef double v4 __attribute__((vector_size(32)));
// Lane masks of comparisons: all bits set where true.
typedef long long m4 __attribute__((vector_size(32)));

// The names a kernel body uses to build with this vocabulary or the eight-lane one (vector8.h).
typedef v4 vec;
typedef m4 vmask;
enum { kLanes = 4 };

inline v4 splat(double a) {
  const v4 v = {a, a, a, a};
  return v;
}
inline v4 load(const double *p) {
  v4 v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double *p, v4 v) { memcpy(p, &v, sizeof v); }

// Lanes 0 .. count - 1 (0 <= count <= 4) from p, the others 0; nothing past them is read.
inline v4 load_first(const double *p, int count) {
  v4 v = splat(0.0);
  for (int l = 0; l < count; l++) v[l] = p[l];
  return v;
}
// Lanes 0 .. count - 1 of v to p; nothing past them is written.
inline void store_first(double *p, v4 v, int count) {
  for (int l = 0; l < count; l++) p[l] = v[l];
}

// Entries 4c .. 4c + 3 of a row of n values; entries past the end read as 0.
inline v4 load_padded(const double *x, int c, int n) {
  if (4 * c + 4 <= n) return load(x + 4 * c);
  const int j = 4 * c;
  const v4 v = {x[j], j + 1 < n ? x[j + 1] : 0.0, j + 2 < n ? x[j + 2] : 0.0,
                j + 3 < n ? x[j + 3] : 0.0};
  return v;
}

// |v| by clearing the sign bits (a not-a-number stays one).
inline v4 magnitude(v4 v) {
  m4 bits;
  memcpy(&bits, &v, sizeof bits);
  bits &= 0x7fffffffffffffffLL;
  memcpy(&v, &bits, sizeof v);
  return v;
}
inline bool all_lanes(m4 m) { return (m[0] & m[1] & m[2] & m[3]) != 0; }
inline m4 all_true() { return splat(0.0) == splat(0.0); }

// Largest difference for which the product of two differences stays finite (1e150 squared is
// 1e300).
constexpr double kSafeDifference = 1e150;

// exp(x), the library's own (numerics/elementary), without the call where the value is known
// exactly: below -750 the true value is under 2^-1082, far below half the smallest subnormal
// number, so it rounds to +0, as gmmsig_exp gives it. Every other argument, not-a-number
// included, goes to gmmsig_exp.
inline double exact_exp(double x) { return x < -750.0 ? 0.0 : gmmsig_exp(x); }

// Row maximum of the kBlock samples of a block of ns values (ns >= 1): for each sample the first
// value, then each strictly greater one (a not-a-number never replaces it), into max[t], and where
// it came from into top[t] (as a double).
inline void row_maximum(const double *v, int ns, double *max, double *top) {
  v4 m[4], where[4];
  for (int q = 0; q < 4; q++) {
    m[q] = load(v + 4 * q);
    where[q] = splat(0.0);
  }
  for (int k = 1; k < ns; k++)
    for (int q = 0; q < 4; q++) {
      const v4 x = load(v + k * kBlock + 4 * q);
      const m4 greater = x > m[q];
      m[q] = greater ? x : m[q];
      where[q] = greater ? splat(k) : where[q];
    }
  for (int q = 0; q < 4; q++) {
    store(max + 4 * q, m[q]);
    store(top + 4 * q, where[q]);
  }
}

// v[k * kBlock + t] = v[k * kBlock + t] - max[t] for every value of the block.
inline void subtract_maximum(double *v, int ns, const double *max) {
  for (int k = 0; k < ns; k++)
    for (int q = 0; q < 4; q++)
      store(v + k * kBlock + 4 * q, load(v + k * kBlock + 4 * q) - load(max + 4 * q));
}

// The offsets of sample t up to its maximum, turned into exp of themselves, after
// subtract_maximum: where the maximum is finite its own offset is exactly 0 and exp(0) is 1, so
// that call is spared. Returns the first subclass still to be turned (0 when the maximum is not
// finite, and nothing was done).
inline int exp_through_maximum(double *v, int t, double max, double top) {
  if (!(max - max == 0)) return 0;
  const int top_t = static_cast<int>(top);
  int k = 0;
  for (; k < top_t; k++) v[k * kBlock + t] = exact_exp(v[k * kBlock + t]);
  v[k * kBlock + t] = 1.0;
  return k + 1;
}

}  // namespace
}  // namespace kernels
}  // namespace gmmsig

#endif  // GMMSIG_KERNELS_VECTOR4_H
