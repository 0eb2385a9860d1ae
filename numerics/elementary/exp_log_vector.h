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

void exp_array(const double *x, double *y, size_t n) {
  const Vector bound = splat(kExpLaneBound), low = splat(-kExpLaneBound);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Vector v = load(x + i);
    Vector hi, lo;
    Integers scale;
    exp_fast(v, hi, lo, scale);
    // The rounding test and the scaling of the scalar entry's normal results.
    const Vector eps = hi * (2 * kExpFastError);
    const Vector a = hi + (lo - eps), b = hi + (lo + eps);
    store(y + i, a * from_bits<Vector>((scale + 1023) << 52));
    const Integers ok = (a == b) & (v > low) & (v < bound);
    if (!all_lanes(ok))
      for (int l = 0; l < kLanes; l++)
        if (!ok[l]) y[i + l] = gmmsig_exp(v[l]);
  }
  for (; i < n; i++) y[i] = gmmsig_exp(x[i]);
}

void log_array(const double *x, double *y, size_t n) {
  const Vector smallest = splat(kSmallestNormal), largest = splat(kLargestFinite);
  const Vector zero = splat(0.0);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Vector v = load(x + i);
    Vector hi, lo;
    log_fast(v, zero, hi, lo);
    const Vector eps = from_bits<Vector>(bits_of(hi) & 0x7fffffffffffffffLL) * (2 * kLogFastError);
    const Vector a = hi + (lo - eps), b = hi + (lo + eps);
    store(y + i, a);
    const Integers ok = (a == b) & (v >= smallest) & (v <= largest);
    if (!all_lanes(ok))
      for (int l = 0; l < kLanes; l++)
        if (!ok[l]) y[i + l] = gmmsig_log(v[l]);
  }
  for (; i < n; i++) y[i] = gmmsig_log(x[i]);
}

}  // namespace GMMSIG_ELEMENTARY_FAMILY
}  // namespace elementary
}  // namespace gmmsig
