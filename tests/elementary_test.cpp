// exp and log of numerics/elementary: correct rounding against a 113-bit reference over dense sets
// of arguments, the error of both steps against the bounds the rounding test relies on, the
// special values, and the same bits from every kernel family.
//
// The reference is libquadmath's expq and logq in binary128 (113 bits), within a few units in its
// last place, below a relative 2^-110. Its value decides the correctly rounded double wherever it
// lies further than a relative 2^-108 from a midpoint between two doubles; arguments closer than
// that are counted as undecided and left out (the hardest of them, near exp(0) and log(1), have
// answers of their own in HardCasesNearOne).
#include "numerics/elementary/elementary.h"

#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_builds.h"
#include "numerics/elementary/exp_log.h"
#include "numerics/kernels/processor.h"

extern "C" int elementary_c_header_check(void);

namespace {

using Quad = __float128;

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
double from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
Quad quad_abs(Quad v) { return v < 0 ? -v : v; }

// Arguments of exp: uniform over the whole range, log-uniform near 0, the subnormal and overflow
// ends, runs of consecutive doubles around the reduction's boundaries (odd multiples of ln2/256),
// around 0 and around the ends of the range.
std::vector<double> exp_arguments() {
  std::mt19937_64 rng(2027);
  std::vector<double> x;
  std::uniform_real_distribution<double> all(-746.0, 710.0), sub(-745.2, -708.0), top(709.0, 709.8),
      unit(-1.0, 1.0);
  for (int i = 0; i < 300000; i++) x.push_back(all(rng));
  for (int i = 0; i < 100000; i++) x.push_back(sub(rng));
  for (int i = 0; i < 20000; i++) x.push_back(top(rng));
  for (int i = 0; i < 200000; i++)
    x.push_back(std::ldexp(unit(rng), -static_cast<int>(rng() % 64)));
  auto run = [&x](double centre, int count) {
    double v = centre;
    for (int i = 0; i < count; i++) v = std::nextafter(v, -INFINITY);
    for (int i = 0; i < 2 * count; i++, v = std::nextafter(v, INFINITY)) x.push_back(v);
  };
  for (int k = -5; k <= 5; k++) run((2 * k + 1) * std::log(2.0) / 256, 500);
  run(0.0, 2000);
  run(709.782712893384, 2000);
  run(-745.1332191019411, 2000);
  run(-744.4400719213812, 2000);  // where 2^-1074 begins
  run(-708.3964185322641, 2000);  // where the results become subnormal
  for (int e = -1074; e <= -1000; e++) x.push_back(std::ldexp(1.0, e));
  return x;
}

// Arguments of log: random bit patterns over every binade (subnormal ones included), runs of
// consecutive doubles around 1, around the table's boundaries near 1 and sqrt 2, and around powers
// of two.
std::vector<double> log_arguments() {
  std::mt19937_64 rng(2028);
  std::vector<double> x;
  for (int i = 0; i < 400000; i++) x.push_back(from_bits(rng() % 0x7ff0000000000000ULL));
  std::uniform_real_distribution<double> near(0.5, 2.0);
  for (int i = 0; i < 200000; i++) x.push_back(near(rng));
  for (int i = 0; i < 100000; i++)
    x.push_back(1.0 + std::ldexp(near(rng) - 1.25, -static_cast<int>(rng() % 50)));
  auto run = [&x](double centre, int count) {
    double v = centre;
    for (int i = 0; i < count; i++) v = std::nextafter(v, 0.0);
    for (int i = 0; i < 2 * count; i++, v = std::nextafter(v, INFINITY)) x.push_back(v);
  };
  run(1.0, 20000);
  for (int i : {1, 2, 105, 106, 107, 254, 255}) run(1.0 + i / 256.0, 300);
  for (int e : {-1074, -1060, -1023, -1022, -1, 1, 2, 1023}) run(std::ldexp(1.0, e), 300);
  run(0x1.fffffffffffffp1023, 300);
  return x;
}

// Checks each result against the reference: `decided` counts the arguments the reference decides,
// `undecided` the others; returns the arguments whose result is not the correctly rounded one.
template <class F, class R>
std::vector<double> misrounded(const std::vector<double> &x, F f, R reference, int *decided,
                               int *undecided) {
  std::vector<double> wrong;
  *decided = *undecided = 0;
  for (double v : x) {
    const Quad exact = reference(static_cast<Quad>(v));
    const double nearest = static_cast<double>(exact);
    const double y = f(v);
    // The midpoints on either side of the nearest double, exact in binary128.
    const Quad up = (static_cast<Quad>(nearest) + std::nextafter(nearest, INFINITY)) / 2;
    const Quad down = (static_cast<Quad>(nearest) + std::nextafter(nearest, -INFINITY)) / 2;
    const Quad distance = std::min(quad_abs(exact - up), quad_abs(exact - down));
    if (std::isfinite(nearest) && nearest != 0 &&
        distance < quad_abs(exact) * static_cast<Quad>(0x1p-108)) {
      ++*undecided;
      continue;
    }
    ++*decided;
    if (bits(y) != bits(nearest)) wrong.push_back(v);
  }
  return wrong;
}

TEST(Elementary, ExpIsCorrectlyRoundedOverDenseArguments) {
  int decided, undecided;
  const auto wrong = misrounded(exp_arguments(), gmmsig_exp, expq, &decided, &undecided);
  std::printf("exp: %d arguments decided by the reference, %d undecided, %zu misrounded\n", decided,
              undecided, wrong.size());
  for (size_t i = 0; i < wrong.size() && i < 10; i++)
    ADD_FAILURE() << "exp(" << std::hexfloat << wrong[i] << ") = " << gmmsig_exp(wrong[i]);
  EXPECT_GT(decided, 600000);
  EXPECT_EQ(undecided, 0);
}

TEST(Elementary, LogIsCorrectlyRoundedOverDenseArguments) {
  int decided, undecided;
  const auto wrong = misrounded(log_arguments(), gmmsig_log, logq, &decided, &undecided);
  std::printf("log: %d arguments decided by the reference, %d undecided, %zu misrounded\n", decided,
              undecided, wrong.size());
  for (size_t i = 0; i < wrong.size() && i < 10; i++)
    ADD_FAILURE() << "log(" << std::hexfloat << wrong[i] << ") = " << gmmsig_log(wrong[i]);
  EXPECT_GT(decided, 700000);
  EXPECT_EQ(undecided, 0);
}

// The rounding test is only as good as the error bounds of the two steps: the largest relative
// error of each step's double-double value over the dense sets stays below its bound, and the
// first step's below half of it.
TEST(Elementary, BothStepsStayWithinTheirErrorBounds) {
  using namespace gmmsig::elementary;
  Quad fast_exp = 0, accurate_exp = 0, fast_log = 0, accurate_log = 0;
  for (double x : exp_arguments()) {
    if (!(x > -745.2 && x < 709.79)) continue;
    const Quad exact = expq(static_cast<Quad>(x));
    double hi, lo;
    long long scale;
    auto error = [&](void) {
      const Quad v = ldexpq(static_cast<Quad>(hi) + lo, static_cast<int>(scale));
      return quad_abs(v - exact) / exact;
    };
    if (x > -kExpLaneBound && x < kExpLaneBound) {
      exp_fast(x, hi, lo, scale);
      fast_exp = std::max(fast_exp, error());
    }
    exp_accurate(x, hi, lo, scale);
    accurate_exp = std::max(accurate_exp, error());
  }
  for (double x : log_arguments()) {
    if (!(x > 0) || x == 1.0) continue;
    const Quad exact = logq(static_cast<Quad>(x));
    const double shift = x < kSmallestNormal ? 52.0 : 0.0;
    const double scaled = x < kSmallestNormal ? x * 0x1p52 : x;
    double hi, lo;
    log_fast(scaled, shift, hi, lo);
    fast_log = std::max(fast_log, quad_abs(static_cast<Quad>(hi) + lo - exact) / quad_abs(exact));
    log_accurate(scaled, shift, hi, lo);
    accurate_log =
        std::max(accurate_log, quad_abs(static_cast<Quad>(hi) + lo - exact) / quad_abs(exact));
  }
  std::printf("largest relative errors (log2): exp %.2f then %.2f, log %.2f then %.2f\n",
              static_cast<double>(log2q(fast_exp)), static_cast<double>(log2q(accurate_exp)),
              static_cast<double>(log2q(fast_log)), static_cast<double>(log2q(accurate_log)));
  EXPECT_LT(fast_exp, kExpFastError / 2);
  EXPECT_LT(fast_log, kLogFastError / 2);
  EXPECT_LT(accurate_exp, kAccurateError);
  EXPECT_LT(accurate_log, kAccurateError);
}

TEST(Elementary, SpecialValues) {
  const double inf = INFINITY, nan = std::nan(""), tiny = 0x1p-1074;
  const struct {
    double x, exp, log;
  } cases[] = {
      {0.0, 1.0, -inf},
      {-0.0, 1.0, -inf},
      {1.0, 2.718281828459045, 0.0},
      {inf, inf, inf},
      {-inf, 0.0, nan},
      {-1.0, 0.36787944117144233, nan},
      {-tiny, 1.0, nan},
      {tiny, 1.0, -744.4400719213812},
      {0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023, 0x1.a428494faf1b1p+2},  // the largest finite
      {0x1.62e42fefa39f0p+9, inf, 0x1.a428494faf1b1p+2},
      {-745.1332191019411, tiny, nan},  // the last argument whose exp is not 0
      {-745.1332191019412, 0.0, nan},
      {-746.0, 0.0, nan},
      {800.0, inf, 6.684611727667927},
      {0x1.fffffffffffffp1023, inf, 709.782712893384},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.x));
    const double e = gmmsig_exp(c.x), l = gmmsig_log(c.x);
    EXPECT_EQ(bits(e), bits(c.exp)) << std::hexfloat << e;
    if (std::isnan(c.log))
      EXPECT_TRUE(std::isnan(l)) << l;
    else
      EXPECT_EQ(bits(l), bits(c.log)) << std::hexfloat << l;
  }
  // Not-a-number arguments come back quiet, with their payload and sign.
  const double payload = -from_bits(0x7ff0000000001234ULL);
  EXPECT_EQ(bits(gmmsig_exp(payload)), bits(payload) | 0x0008000000000000ULL);
  EXPECT_EQ(bits(gmmsig_log(payload)), bits(payload) | 0x0008000000000000ULL);
  // exp of negative arguments keeps the sign of zero: +0, never -0.
  EXPECT_FALSE(std::signbit(gmmsig_exp(-1000.0)));
}

// exp just past a midpoint: exp((2j+1) 2^-53) = 1 + (j + 1/2) 2^-52 + x^2/2 + ... rounds up to
// 1 + (j+1) 2^-52, and exp(-(2j+1) 2^-54) = 1 - (j + 1/2) 2^-53 + x^2/2 - ... up to 1 - j 2^-53;
// each lies within 2^-103 of the midpoint, closer than double-double arithmetic resolves and
// than the reference above decides.
TEST(Elementary, HardCasesNearOne) {
  for (int j = 0; j < 8; j++) {
    SCOPED_TRACE(j);
    EXPECT_EQ(gmmsig_exp((2 * j + 1) * 0x1p-53), 1.0 + (j + 1) * 0x1p-52);
    EXPECT_EQ(gmmsig_exp(-(2 * j + 1) * 0x1p-54), 1.0 - j * 0x1p-53);
  }
}

// The array entries in every family the processor has against the scalar entries, bit for bit,
// on arguments of every kind (special values, all three steps, subnormal results), lengths that
// leave a tail, and in place.
class ElementaryFamilies : public gmmsig::test::KernelFamilies {};

INSTANTIATE_TEST_SUITE_P(Families, ElementaryFamilies,
                         testing::Range(0, gmmsig::test::kFamilyCount), gmmsig::test::family_name);

TEST_P(ElementaryFamilies, ArraysGiveTheScalarBits) {
  std::vector<double> xe = exp_arguments(), xl = log_arguments();
  for (double s : {0.0, -0.0, double{INFINITY}, -double{INFINITY}, std::nan(""), -1.0, 0x1p-1074,
                   1e308, 0x1p-53, -0x1p-54}) {
    xe.insert(xe.begin() + 3, s);
    xl.insert(xl.begin() + 5, s);
  }
  xl.insert(xl.end(), xe.begin(), xe.begin() + 1000);  // negative arguments of log
  ASSERT_EQ(static_cast<int>(gmmsig::kernels::isa()), GetParam());
  for (size_t n : {xe.size(), size_t{61}, size_t{13}, size_t{7}, size_t{1}}) {
    std::vector<double> y(n);
    gmmsig_exp_array(xe.data(), y.data(), n);
    for (size_t i = 0; i < n; i++)
      ASSERT_EQ(bits(y[i]), bits(gmmsig_exp(xe[i]))) << "exp(" << std::hexfloat << xe[i] << ")";
  }
  std::vector<double> y(xl);
  gmmsig_log_array(y.data(), y.data(), y.size());
  for (size_t i = 0; i < y.size(); i++)
    ASSERT_EQ(bits(y[i]), bits(gmmsig_log(xl[i]))) << "log(" << std::hexfloat << xl[i] << ")";
  gmmsig_exp_array(nullptr, nullptr, 0);
  gmmsig_log_array(nullptr, nullptr, 0);
}

TEST(Elementary, HeaderCompilesAndWorksAsC) { EXPECT_TRUE(elementary_c_header_check()); }

}  // namespace
