// The scalar exp and log (both steps, the rounding test, the special values) and the choice of
// family for the array entries.
#include "numerics/elementary/elementary.h"

#include "numerics/elementary/exp_log.h"
#include "numerics/elementary/families.h"
#include "numerics/kernels/processor.h"

namespace gmmsig {
namespace elementary {
namespace {

// Beyond these exp is +inf (the true value is above 2^1024) or +0 (below 2^-1075 by far).
constexpr double kExpOverflow = 709.79;
constexpr double kExpUnderflow = -745.2;

// 2^k for -1022 <= k <= 1023.
double power_of_two(long long k) { return from_bits<double>((k + 1023) << 52); }

double magnitude(double v) { return from_bits<double>(bits_of(v) & 0x7fffffffffffffffLL); }

// Double-double arithmetic: (h, l) with |l| at most half a unit in the last place of h.
void dd_mul(double ah, double al, double bh, double bl, double &h, double &l) {
  double p, e;
  two_product(ah, bh, p, e);
  e = e + (ah * bl + al * bh);
  fast_two_sum(p, e, h, l);
}
void dd_add(double ah, double al, double bh, double bl, double &h, double &l) {
  double s, e, t, f;
  two_sum(ah, bh, s, e);
  two_sum(al, bl, t, f);
  e = e + t;
  fast_two_sum(s, e, s, e);
  e = e + f;
  fast_two_sum(s, e, h, l);
}

// The double nearest v = (hi + lo) 2^E, into *out. True when every value within a relative
// `error` of v rounds to it, so that *out is the correctly rounded exact value when v is within
// that error of it. `error` is doubled in the tests, which covers their own roundings.
bool round_scaled(double hi, double lo, long long scale_exponent, double error, double *out) {
  const long long k = scale_exponent + 1074;
  const double z = k <= 1023 ? hi * power_of_two(k) : 0x1p53;
  if (z >= 0x1p52) {
    // A normal result: rounding at 53 bits, then an exact scaling (to +inf on overflow).
    const double eps = magnitude(hi) * (2 * error);
    const double a = hi + (lo - eps), b = hi + (lo + eps);
    if (scale_exponent <= 1023)
      *out = a * power_of_two(scale_exponent);
    else
      *out = (a * 0x1p1023) * power_of_two(scale_exponent - 1023);
    return a == b;
  }
  // A subnormal result (or the smallest normal binade, whose spacing is the same): the multiple of
  // 2^-1074 nearest v, in units of 2^-1074. z + zl = v 2^1074 exactly.
  const double zl = lo * power_of_two(k);
  const double eps = z * (2 * error);
  if (z < 1.0) {
    // 0 or 2^-1074: which side of the midpoint 1/2 (z - 0.5 is exact from z = 0.25 on).
    if (z < 0.25) {
      *out = 0.0;
      return true;
    }
    const double d = (z - 0.5) + zl;  // its sign is that of the exact sum
    *out = d > 0 ? 0x1p-1074 : 0.0;
    return d > eps || d < -eps;
  }
  // t = s - 2^52 the integer nearest z, e = z - t exactly (|e| <= 1/2, a multiple of 2^-52), so
  // e - 1/2 and e + 1/2 are exact, and the rounded sums with zl have the signs of the exact ones.
  double s, e;
  two_sum(0x1p52, z, s, e);
  const double t = s - 0x1p52;
  const double up = (e - 0.5) + zl, down = (e + 0.5) + zl;
  const double m = up > 0 ? t + 1.0 : down < 0 ? t - 1.0 : t;
  *out = m * 0x1p-1074;
  return (up > eps || up < -eps) && (down > eps || down < -eps);
}

// The third step, for the arguments where exp and log are near 1 and the exact value can lie
// closer to a midpoint than double-double arithmetic resolves (exp of |x| < 2^-12, log of x
// within 2^-8 of 1): the value is the exact sum of a few doubles plus a small term whose error
// is bounded, and its rounding is decided on exact expansions (Shewchuk's), whatever the distance
// to the midpoint.

// Adds b to the nonoverlapping expansion e[0..n) (increasing magnitude), exactly; returns the new
// length (at most n + 1).
int grow_expansion(double *e, int n, double b) {
  double q = b;
  for (int i = 0; i < n; i++) two_sum(q, e[i], q, e[i]);
  e[n] = q;
  return n + 1;
}

// The sign of the exact value of e[0..n) + b + c (-1, 0 or 1): that of its largest nonzero
// component.
int sign_with(const double *e, int n, double b, double c) {
  double f[24];
  for (int i = 0; i < n; i++) f[i] = e[i];
  const int m = grow_expansion(f, grow_expansion(f, n, b), c);
  for (int i = m - 1; i >= 0; i--)
    if (f[i] != 0) return f[i] > 0 ? 1 : -1;
  return 0;
}

// The double nearest sum(terms) + err, |err| <= delta, for a sum near 1 in magnitude (normal, not
// 0), into *out; true when every value within delta of the sum rounds the same.
bool round_exact_sum(const double *terms, int count, double delta, double *out) {
  double e[24];
  int n = 0;
  for (int i = 0; i < count; i++) n = grow_expansion(e, n, terms[i]);
  double r = 0;
  for (int i = 0; i < n; i++) r = r + e[i];
  for (int step = 0; step < 4; step++) {
    const double up = from_bits<double>(bits_of(r) + (r > 0 ? 1 : -1));
    const double down = from_bits<double>(bits_of(r) - (r > 0 ? 1 : -1));
    // The residual sum - r against the midpoints on either side of r, h_up above and h_down below
    // (both exact halves of the spacings).
    const double h_up = (up - r) * 0.5, h_down = (r - down) * 0.5;
    double f[24];
    for (int i = 0; i < n; i++) f[i] = e[i];
    const int m = grow_expansion(f, n, -r);
    if (sign_with(f, m, -h_up, -delta) > 0) {
      r = up;
      continue;
    }
    if (sign_with(f, m, h_down, delta) < 0) {
      r = down;
      continue;
    }
    *out = r;
    return sign_with(f, m, -h_up, delta) < 0 && sign_with(f, m, h_down, -delta) > 0;
  }
  *out = r;
  return false;
}

// exp(x) for 2^-60 < |x| < 2^-12: 1 + x + x^2/2 (exact, from Dekker's product) + x^3 (1/3! + x/4!
// + ... + x^8/11!) in double-double.
bool exp_near_zero(double x, double *out) {
  double p, pe;
  two_product(x, x, p, pe);
  double ah = kExpCoefficientHi[11], al = kExpCoefficientLo[11];
  for (int k = 10; k >= 3; k--) {
    dd_mul(ah, al, x, 0.0, ah, al);
    dd_add(ah, al, kExpCoefficientHi[k], kExpCoefficientLo[k], ah, al);
  }
  double ch, cl;
  dd_mul(p, pe, x, 0.0, ch, cl);
  dd_mul(ah, al, ch, cl, ah, al);
  const double terms[] = {1.0, x, p * 0.5, pe * 0.5, ah, al};
  return round_exact_sum(terms, 6, magnitude(ah) * 0x1p-96 + 0x1p-170, out);
}

// log(1 + u) for 2^-60 < |u| <= 2^-8 (u = x - 1 exactly): u - u^2/2 (exact) + u^3 (1/3 - u/4 +
// ... - u^11/14) in double-double; the cut-off term is below 2^-120 |u|.
bool log_near_one(double u, double *out) {
  double p, pe;
  two_product(u, u, p, pe);
  double ah = -kLogCoefficientHi[14], al = -kLogCoefficientLo[14];
  for (int k = 13; k >= 3; k--) {
    dd_mul(ah, al, u, 0.0, ah, al);
    if (k % 2)
      dd_add(ah, al, kLogCoefficientHi[k], kLogCoefficientLo[k], ah, al);
    else
      dd_add(ah, al, -kLogCoefficientHi[k], -kLogCoefficientLo[k], ah, al);
  }
  double ch, cl;
  dd_mul(p, pe, u, 0.0, ch, cl);
  dd_mul(ah, al, ch, cl, ah, al);
  const double terms[] = {u, -(p * 0.5), -(pe * 0.5), ah, al};
  return round_exact_sum(terms, 5, magnitude(ah) * 0x1p-96 + magnitude(u) * 0x1p-118, out);
}

}  // namespace

void exp_accurate(double x, double &hi, double &lo, long long &scale_exponent) {
  long long n;
  double rh, rl;
  exp_reduce(x, n, rh, rl);
  fast_two_sum(rh, rl, rh, rl);
  const long long j = n & 255;
  scale_exponent = n >> 8;
  // exp(r) - 1 = r (1 + r/2! + ... + r^10/11!): the cut-off term is below 2^-119.
  double ah = kExpCoefficientHi[11], al = kExpCoefficientLo[11];
  for (int k = 10; k >= 1; k--) {
    dd_mul(ah, al, rh, rl, ah, al);
    dd_add(ah, al, kExpCoefficientHi[k], kExpCoefficientLo[k], ah, al);
  }
  dd_mul(ah, al, rh, rl, ah, al);
  // 2^(j/256) (1 + (exp(r) - 1)).
  double ph, pl;
  dd_mul(kExpTableHi[j], kExpTableLo[j], ah, al, ph, pl);
  dd_add(kExpTableHi[j], kExpTableLo[j], ph, pl, hi, lo);
}

void log_accurate(double x, double shift, double &hi, double &lo) {
  double ed, rh, rl, lh, ll;
  log_reduce(x, shift, ed, rh, rl, lh, ll);
  // log1p(r) = r (1 - r/2 + r^2/3 - ... + r^12/13), |r| <= 2^-8: the cut-off term is below
  // 2^-107 |r|.
  double ah = kLogCoefficientHi[13], al = kLogCoefficientLo[13];
  for (int k = 12; k >= 1; k--) {
    dd_mul(ah, al, rh, rl, ah, al);
    if (k % 2)
      dd_add(ah, al, kLogCoefficientHi[k], kLogCoefficientLo[k], ah, al);
    else
      dd_add(ah, al, -kLogCoefficientHi[k], -kLogCoefficientLo[k], ah, al);
  }
  dd_mul(ah, al, rh, rl, ah, al);
  // e' ln2: the first product is exact.
  double p1, e1;
  two_product(ed, kLn2[1], p1, e1);
  double eh, el;
  dd_add(ed * kLn2[0], 0.0, p1, e1 + ed * kLn2[2], eh, el);
  dd_add(eh, el, lh, ll, eh, el);
  dd_add(eh, el, ah, al, hi, lo);
}

}  // namespace elementary
}  // namespace gmmsig

using namespace gmmsig::elementary;

extern "C" double gmmsig_exp(double x) {
  if (!(x > kExpUnderflow)) return x != x ? x + x : 0.0;
  if (x > kExpOverflow) return __builtin_inf();
  double hi, lo, y;
  long long scale;
  if (x > -kExpLaneBound && x < kExpLaneBound) {
    exp_fast(x, hi, lo, scale);
    if (round_scaled(hi, lo, scale, kExpFastError, &y)) return y;
  }
  exp_accurate(x, hi, lo, scale);
  if (round_scaled(hi, lo, scale, kAccurateError, &y)) return y;
  if (x > -0x1p-12 && x < 0x1p-12 && (x > 0x1p-60 || x < -0x1p-60)) exp_near_zero(x, &y);
  return y;
}

extern "C" double gmmsig_log(double x) {
  double shift = 0.0;
  if (!(x >= kSmallestNormal && x <= kLargestFinite)) {
    if (x != x) return x + x;
    if (x == 0) return -__builtin_inf();
    if (x < 0) return __builtin_nan("");
    if (x > kLargestFinite) return x;
    x = x * 0x1p52;  // subnormal: scaled exactly into the normal range
    shift = 52.0;
  }
  double hi, lo, y;
  log_fast(x, shift, hi, lo);
  if (round_scaled(hi, lo, 0, kLogFastError, &y)) return y;
  log_accurate(x, shift, hi, lo);
  if (round_scaled(hi, lo, 0, kAccurateError, &y)) return y;
  if (x >= 1.0 - 0x1p-9 && x < 1.0 + 0x1p-8) log_near_one(x - 1.0, &y);
  return y;
}

extern "C" void gmmsig_exp_array(const double *x, double *y, size_t n) {
  switch (gmmsig::kernels::isa()) {
    case gmmsig::kernels::kIsaAvx512: avx512::exp_array(x, y, n); break;
    case gmmsig::kernels::kIsaAvx2: avx2::exp_array(x, y, n); break;
    default: portable::exp_array(x, y, n);
  }
}

extern "C" void gmmsig_log_array(const double *x, double *y, size_t n) {
  switch (gmmsig::kernels::isa()) {
    case gmmsig::kernels::kIsaAvx512: avx512::log_array(x, y, n); break;
    case gmmsig::kernels::kIsaAvx2: avx2::log_array(x, y, n); break;
    default: portable::log_array(x, y, n);
  }
}
