// The inside of exp and log (elementary.h): the tables, the first, fast step written once for a
// lane type (double, or four or eight doubles side by side), and the second, accurate step.
// Private to the module and to kernel bodies that evaluate exp or log in their own lanes; C++
// only. Everything defined here has internal linkage, so that a copy built for AVX2 or AVX-512
// can never stand in for the portable one at link time.
//
// Both functions follow one fixed sequence of IEEE double additions, subtractions and
// multiplications (no fused multiply-add, no division, no square root), rounding to nearest, so
// every lane of every family gives the bits of the scalar entry. Exact products come from
// Veltkamp's splitting and Dekker's product, or from constants with few significant bits.
#ifndef GMMSIG_ELEMENTARY_EXP_LOG_H
#define GMMSIG_ELEMENTARY_EXP_LOG_H

#include <string.h>  // memcpy

namespace gmmsig {
namespace elementary {

// Tables and constants (tables.cpp, written by make_tables.py).
// exp: x = n ln2/256 + r; 2^(j/256) = kExpTableHi[j] + kExpTableLo[j]; ln2/256 in three pieces,
// the first two of at most 34 significant bits; 1/k! as hi + lo.
extern const double kExpInvLn2By256;
extern const double kExpLn2By256[3];
extern const double kExpTableHi[256], kExpTableLo[256];
extern const double kExpCoefficientHi[12], kExpCoefficientLo[12];
// log: x = 2^e m, 1 <= m < 2, i the top eight bits of m's fraction; c = kLogInverse[i] (10
// significant bits, |m c - 1| <= 2^-8); log x = (e + step) ln2 + (kLogTableHi[i] +
// kLogTableLo[i]) + log1p(m c - 1), step 1 from entry kLogFirstStep on (m >= 1.41796875, where c
// is near 1/2), else 0. ln2 in three pieces, the first of 42 bits; 1/k as hi + lo.
extern const double kLn2[3];
extern const double kLogInverse[256], kLogTableHi[256], kLogTableLo[256];
constexpr long long kLogFirstStep = 107;
extern const double kLogCoefficientHi[15], kLogCoefficientLo[15];

// Bounds of the relative error of the two steps' double-double values, hi + lo against the exact
// exp or log (the error analysis is in docs/elementary.md; tests/elementary_test.cpp measures the
// largest error over dense sets of arguments). The rounding test uses twice the bound, which also
// covers its own rounding.
constexpr double kExpFastError = 0x1p-70;
constexpr double kLogFastError = 0x1p-67;
constexpr double kAccurateError = 0x1p-99;

// The arguments the fast step takes in lanes: exp where |x| < 707 (the result is a normal number
// with the scale 2^E, |E| <= 1021); log of normal positive finite numbers.
constexpr double kExpLaneBound = 707.0;
constexpr double kSmallestNormal = 0x1p-1022;
constexpr double kLargestFinite = 0x1.fffffffffffffp+1023;

namespace {

// What the steps need of a lane type V: Int, the 64-bit integers of the same layout, and
// gather(table, index), table[index] in each lane. The vector lane types are described in
// exp_log_vector.h.
template <class V>
struct Lanes;
template <>
struct Lanes<double> {
  typedef long long Int;
  static double gather(const double *table, long long index) { return table[index]; }
};

template <class V>
inline typename Lanes<V>::Int bits_of(V v) {
  typename Lanes<V>::Int i;
  memcpy(&i, &v, sizeof i);
  return i;
}
template <class V>
inline V from_bits(typename Lanes<V>::Int i) {
  V v;
  memcpy(&v, &i, sizeof v);
  return v;
}

// s + e = a + b exactly (Knuth), any a and b.
template <class V>
inline void two_sum(V a, V b, V &s, V &e) {
  s = a + b;
  const V bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}
// s + e = a + b exactly where |a| >= |b| or a == 0 (Dekker).
template <class V>
inline void fast_two_sum(V a, V b, V &s, V &e) {
  s = a + b;
  e = b - (s - a);
}
// p + e = a * b exactly (Dekker, with Veltkamp's splitting into halves of 26 bits), for products
// and halves that neither overflow nor underflow.
template <class V>
inline void two_product(V a, V b, V &p, V &e) {
  const V ca = a * 134217729.0, cb = b * 134217729.0;  // 2^27 + 1
  const V ah = ca - (ca - a), bh = cb - (cb - b);
  const V al = a - ah, bl = b - bh;
  p = a * b;
  e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
}

// r * r exactly as p + e (Dekker's product of r with itself: one splitting).
template <class V>
inline void two_square(V r, V &p, V &e) {
  const V c = r * 134217729.0;
  const V h = c - (c - r), l = r - h;
  p = r * r;
  e = ((h * h - p) + (h * l) * 2.0) + l * l;
}

// The integer nearest t and t as that integer (|t| < 2^51): the sum with 1.5 * 2^52 leaves it in
// the last bits.
constexpr double kRoundShift = 0x1.8p52;

// x = n ln2/256 + (rh + rl) for |x| <= 746: the first product is exact and so is its difference
// with x (Sterbenz); the second product is exact, the third below 2^-61 in magnitude.
template <class V>
inline void exp_reduce(V x, typename Lanes<V>::Int &n, V &rh, V &rl) {
  const V t = x * kExpInvLn2By256 + kRoundShift;
  n = bits_of(t) - bits_of(kRoundShift);
  const V nd = t - kRoundShift;
  const V t1 = x - nd * kExpLn2By256[0];
  two_sum(t1, -(nd * kExpLn2By256[1]), rh, rl);
  rl = rl - nd * kExpLn2By256[2];
}

// exp(x) ~ (hi + lo) 2^E, relative error below kExpFastError, for |x| < kExpLaneBound; |lo| is at
// most half a unit in the last place of hi and 0.7 < hi < 2.
template <class V>
inline void exp_fast(V x, V &hi, V &lo, typename Lanes<V>::Int &scale_exponent) {
  typedef typename Lanes<V>::Int I;
  I n;
  V rh, rl;
  exp_reduce(x, n, rh, rl);
  const I j = n & 255;
  const V th = Lanes<V>::gather(kExpTableHi, j), tl = Lanes<V>::gather(kExpTableLo, j);
  scale_exponent = n >> 8;
  // exp(r) - 1 = r + r^2/2 + r^3 (1/6 + r/24 + r^2/120 + r^3/720), |r| < 0.00136: the cut-off
  // term r^7/7! is below 2^-79, the rounding of r^2 below 2^-72.
  const V p = rh * rh;
  const V q =
      (p * rh) *
      (kExpCoefficientHi[3] +
       rh * (kExpCoefficientHi[4] + rh * (kExpCoefficientHi[5] + rh * kExpCoefficientHi[6])));
  V s, sl;
  fast_two_sum(rh, p * 0.5, s, sl);
  const V em1_lo = ((rl + rh * rl) + q) + sl;
  // (th + tl)(1 + s + em1_lo), with th s exact in two parts: th cut to its first 27 bits times s
  // cut to its first 26 (Veltkamp) is exact, the other products are below 2^-36.
  const V cs = s * 134217729.0;
  const V s_high = cs - (cs - s), s_low = s - s_high;
  const V th_high = from_bits<V>(bits_of(th) & ~static_cast<long long>(0x3ffffff));
  const V th_low = th - th_high;
  V v, vl;
  fast_two_sum(th, th_high * s_high, v, vl);
  const V w = ((((tl + th_high * s_low) + th_low * s) + th * em1_lo) + tl * s) + vl;
  fast_two_sum(v, w, hi, lo);
}

// The parts of the reduction of log for x = 2^e m: the integer e' = e + step and r = m c - 1 as
// rh + rl exactly, with the table entry's log(1/c) - step ln2 as lh + ll. `shift` is subtracted
// from e (52 for a subnormal x scaled by 2^52 beforehand).
template <class V>
inline void log_reduce(V x, V shift, V &ed, V &rh, V &rl, V &lh, V &ll) {
  typedef typename Lanes<V>::Int I;
  const I b = bits_of(x);
  const I i = (b >> 44) & 255;
  const V c = Lanes<V>::gather(kLogInverse, i);
  // 1.0 from entry kLogFirstStep on: the sign of (kLogFirstStep - 1) - i spread over the lanes'
  // bits, masking those of 1.0.
  const V step = from_bits<V>(((kLogFirstStep - 1) - i) >> 63 & bits_of(1.0));
  lh = Lanes<V>::gather(kLogTableHi, i);
  ll = Lanes<V>::gather(kLogTableLo, i);
  // e as a double through the last bits of 1.5 * 2^52 (x positive: the sign bit is clear).
  const V e = from_bits<V>((b >> 52) - 1023 + bits_of(kRoundShift)) - kRoundShift;
  ed = (e + step) - shift;
  const I m_bits = (b & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
  const V m = from_bits<V>(m_bits);
  // m = mh + ml with mh of 43 significant bits: both products with c are exact, and mh c - 1 is
  // exact (mh c lies within 2^-8 of 1).
  const V mh = from_bits<V>(m_bits & ~static_cast<long long>(0x3ff));
  const V ml = m - mh;
  two_sum(mh * c - 1.0, ml * c, rh, rl);
}

// log(x) ~ hi + lo, relative error below kLogFastError, for normal positive finite x (or a
// subnormal one scaled by 2^52, with shift 52).
template <class V>
inline void log_fast(V x, V shift, V &hi, V &lo) {
  V ed, rh, rl, lh, ll;
  log_reduce(x, shift, ed, rh, rl, lh, ll);
  // e' ln2 + log(1/c): the first product is exact; |e' ln2| >= |lh| or e' == 0. The sum is 0 or
  // larger than |r| (make_tables.py checks it), and larger than r^2/2 once r is added.
  V s1, t1;
  fast_two_sum(ed * kLn2[0], lh, s1, t1);
  V s2, t2;
  fast_two_sum(s1, rh, s2, t2);
  // log1p(r) = r - r^2/2 + r^3 (1/3 - r/4 + ... + r^6/9), |r| <= 2^-8: the cut-off term is below
  // 2^-75 |r|. r^2/2 is exact in the sum, the rest formed in doubles from rh.
  V ph, pl;
  two_square(rh, ph, pl);
  V s3, t3;
  fast_two_sum(s2, -(ph * 0.5), s3, t3);
  const V q = (ph * rh) *
              (kLogCoefficientHi[3] -
               rh * (kLogCoefficientHi[4] -
                     rh * (kLogCoefficientHi[5] -
                           rh * (kLogCoefficientHi[6] -
                                 rh * (kLogCoefficientHi[7] -
                                       rh * (kLogCoefficientHi[8] - rh * kLogCoefficientHi[9]))))));
  const V rest = (((((((t1 + ed * kLn2[1]) + ll) + t2) + t3) + rl) - pl * 0.5) - rh * rl) + q;
  fast_two_sum(s3, rest, hi, lo);
}

}  // namespace

// The accurate step (elementary.cpp): the same reductions with double-double arithmetic
// throughout, relative error below kAccurateError. exp for |x| <= 746 (hi + lo times 2^E); log
// as log_fast.
void exp_accurate(double x, double &hi, double &lo, long long &scale_exponent);
void log_accurate(double x, double shift, double &hi, double &lo);

}  // namespace elementary
}  // namespace gmmsig

#endif  // GMMSIG_ELEMENTARY_EXP_LOG_H
