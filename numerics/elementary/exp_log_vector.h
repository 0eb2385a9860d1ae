// The array entries of exp and log for one kernel family, included once by each of
// elementary_portable.cpp (four lanes, split by the compiler into SSE2 halves), elementary_avx2.cpp
// (four) and elementary_avx512.cpp (eight), after numerics/elementary/exp_log.h, with
// GMMSIG_ELEMENTARY_LANES defined to 4 or 8 and GMMSIG_ELEMENTARY_FAMILY to the family's namespace.
// Every lane runs the first step of the scalar entry, operation for operation; a lane whose
// argument the first step does not take, or whose rounding it cannot decide, is computed again by
// the scalar entry. So every family gives the scalar entry's bits.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>  // gathers
#endif

namespace gmmsig {
namespace elementary {
namespace {

typedef double Vector __attribute__((vector_size(8 * GMMSIG_ELEMENTARY_LANES)));
typedef long long Integers __attribute__((vector_size(8 * GMMSIG_ELEMENTARY_LANES)));
enum { kLanes = GMMSIG_ELEMENTARY_LANES };

inline Vector splat(double a) {
  Vector v;
  for (int l = 0; l < kLanes; l++) v[l] = a;
  return v;
}
inline Vector load(const double *p) {
  Vector v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double *p, Vector v) { memcpy(p, &v, sizeof v); }
inline bool all_lanes(Integers m) {
  long long all = -1;
  for (int l = 0; l < kLanes; l++) all &= m[l];
  return all != 0;
}

template <>
struct Lanes<Vector> {
  typedef Integers Int;
  static Vector gather(const double *table, Integers index) {
#if GMMSIG_ELEMENTARY_LANES == 8 && defined(__AVX512F__)
    // The masked form: the plain one starts from an undefined register, which GCC 12 warns of.
    return (Vector)_mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, (__m512i)index, table, 8);
#elif GMMSIG_ELEMENTARY_LANES == 4 && defined(__AVX2__)
    return (Vector)_mm256_i64gather_pd(table, (__m256i)index, 8);
#else
    Vector v;
    for (int l = 0; l < kLanes; l++) v[l] = table[index[l]];
    return v;
#endif
  }
};

}  // namespace

namespace GMMSIG_ELEMENTARY_FAMILY {

// Each pass takes a group of vectors side by side: the first step is a long chain of dependent
// operations, and independent vectors in one pass let the processor overlap them. The groups are
// as large as the registers allow (measured: bench/elementary_bench.cpp).
enum { kExpGroup = kLanes == 8 ? 4 : 2, kLogGroup = 2 };

void exp_array(const double *x, double *y, size_t n) {
  const Vector bound = splat(kExpLaneBound), low = splat(-kExpLaneBound);
  size_t i = 0;
  for (; i + kExpGroup * kLanes <= n; i += kExpGroup * kLanes) {
    Vector v[kExpGroup], hi[kExpGroup], lo[kExpGroup];
    Integers scale[kExpGroup], ok[kExpGroup];
    for (int g = 0; g < kExpGroup; g++) v[g] = load(x + i + g * kLanes);
    for (int g = 0; g < kExpGroup; g++) exp_fast(v[g], hi[g], lo[g], scale[g]);
    for (int g = 0; g < kExpGroup; g++) {
      // The rounding test and the scaling of the scalar entry's normal results.
      const Vector eps = hi[g] * (2 * kExpFastError);
      const Vector a = hi[g] + (lo[g] - eps), b = hi[g] + (lo[g] + eps);
      store(y + i + g * kLanes, a * from_bits<Vector>((scale[g] + 1023) << 52));
      ok[g] = (a == b) & (v[g] > low) & (v[g] < bound);
    }
    for (int g = 0; g < kExpGroup; g++)
      if (!all_lanes(ok[g]))
        for (int l = 0; l < kLanes; l++)
          if (!ok[g][l]) y[i + g * kLanes + l] = gmmsig_exp(v[g][l]);
  }
  for (; i < n; i++) y[i] = gmmsig_exp(x[i]);
}

void log_array(const double *x, double *y, size_t n) {
  const Vector smallest = splat(kSmallestNormal), largest = splat(kLargestFinite);
  const Vector zero = splat(0.0);
  size_t i = 0;
  for (; i + kLogGroup * kLanes <= n; i += kLogGroup * kLanes) {
    Vector v[kLogGroup], hi[kLogGroup], lo[kLogGroup];
    Integers ok[kLogGroup];
    for (int g = 0; g < kLogGroup; g++) v[g] = load(x + i + g * kLanes);
    for (int g = 0; g < kLogGroup; g++) log_fast(v[g], zero, hi[g], lo[g]);
    for (int g = 0; g < kLogGroup; g++) {
      const Vector eps =
          from_bits<Vector>(bits_of(hi[g]) & 0x7fffffffffffffffLL) * (2 * kLogFastError);
      const Vector a = hi[g] + (lo[g] - eps), b = hi[g] + (lo[g] + eps);
      store(y + i + g * kLanes, a);
      ok[g] = (a == b) & (v[g] >= smallest) & (v[g] <= largest);
    }
    for (int g = 0; g < kLogGroup; g++)
      if (!all_lanes(ok[g]))
        for (int l = 0; l < kLanes; l++)
          if (!ok[g][l]) y[i + g * kLanes + l] = gmmsig_log(v[g][l]);
  }
  for (; i < n; i++) y[i] = gmmsig_log(x[i]);
}

}  // namespace GMMSIG_ELEMENTARY_FAMILY
}  // namespace elementary
}  // namespace gmmsig
