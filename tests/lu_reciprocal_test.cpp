// In-place LU inversion: pivot choice, clamping, the scaled determinant, the zero-row failure and
// the overflow stop, plus random matrices checked against an independent determinant.
#include "linalg/lu_reciprocal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "storage/alloc_util.h"

extern "C" int lu_reciprocal_c_header_check(void);

namespace {

TEST(LuReciprocal, HeaderWorksFromC) { EXPECT_EQ(lu_reciprocal_c_header_check(), 1); }

// A matrix from storage helpers with its workspaces, released on scope exit.
struct Inversion {
  int n;
  double **a;
  int *indx;
  double **y;
  double *col;
  double mantissa = -99.0;
  int exponent = -99;

  Inversion(int order, const std::vector<double> &rows) : n(order) {
    a = G_alloc_matrix(n, n);
    indx = G_alloc_ivector(n);
    y = G_alloc_matrix(n, n);
    col = G_alloc_vector(n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) a[i][j] = rows[static_cast<size_t>(i * n + j)];
  }
  ~Inversion() {
    G_free_matrix(a);
    G_free_ivector(indx);
    G_free_matrix(y);
    G_free_vector(col);
  }
  Inversion(const Inversion &) = delete;
  Inversion &operator=(const Inversion &) = delete;

  int run() { return lu_reciprocal(a, n, &mantissa, &exponent, indx, y, col); }
};

struct SmallCase {
  const char *what;
  int n;
  std::vector<double> matrix;
  int result;
  double mantissa;
  int exponent;
  std::vector<double> inverse;  // exact expected values
};

TEST(LuReciprocal, SmallMatricesGiveExactInverseAndScaledDeterminant) {
  const SmallCase cases[] = {
      {"(4)", 1, {4}, 1, 4.0, 0, {0.25}},
      // Exactly 10 stays 10: it is not carried into 1.0 x 10^2.
      {"(100)", 1, {100}, 1, 10.0, 1, {0.01}},
      // 0.05 becomes 0.5 x 10^-1, not 5 x 10^-2.
      {"(0.05)", 1, {0.05}, 1, 0.5, -1, {20}},
      {"diag(10,10)", 2, {10, 0, 0, 10}, 1, 10.0, 1, {0.1, 0, 0, 0.1}},
      {"diag(-3,2)", 2, {-3, 0, 0, 2}, 1, -6.0, 0, {-1.0 / 3, 0, 0, 0.5}},
      // Equal merits in column 0: the later row is the pivot, parity -1, and the second pivot -1
      // restores the sign.
      {"rows (1,0),(1,1)", 2, {1, 0, 1, 1}, 1, 1.0, 0, {1, 0, -1, 1}},
  };
  for (const SmallCase &c : cases) {
    SCOPED_TRACE(c.what);
    Inversion inv(c.n, c.matrix);
    EXPECT_EQ(inv.run(), c.result);
    EXPECT_EQ(inv.mantissa, c.mantissa);
    EXPECT_EQ(inv.exponent, c.exponent);
    for (int i = 0; i < c.n; i++)
      for (int j = 0; j < c.n; j++)
        EXPECT_DOUBLE_EQ(inv.a[i][j], c.inverse[static_cast<size_t>(i * c.n + j)]) << i << "," << j;
  }
}

TEST(LuReciprocal, EqualMeritPivotRecordsTheExchange) {
  Inversion inv(2, {1, 0, 1, 1});
  ASSERT_EQ(inv.run(), 1);
  EXPECT_EQ(inv.indx[0], 1);
  EXPECT_EQ(inv.indx[1], 1);
  // The workspaces hold the inverse and its last column.
  EXPECT_EQ(inv.y[1][0], -1.0);
  EXPECT_EQ(inv.col[0], 0.0);
  EXPECT_EQ(inv.col[1], 1.0);
}

TEST(LuReciprocal, OrderZeroSucceedsWithUnitDeterminant) {
  double mantissa = -1;
  int exponent = 7;
  EXPECT_EQ(lu_reciprocal(nullptr, 0, &mantissa, &exponent, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(mantissa, 1.0);
  EXPECT_EQ(exponent, 0);
}

TEST(LuReciprocal, TinyPivotIsClampedNotRejected) {
  Inversion inv(1, {1e-30});
  ASSERT_EQ(inv.run(), 1);
  EXPECT_DOUBLE_EQ(inv.a[0][0], 1e20);
  // The last scaling step depends on how 1e-20 rounds; the value it stands for does not.
  EXPECT_NEAR(inv.mantissa * std::pow(10.0, inv.exponent), 1e-20, 1e-33);
}

TEST(LuReciprocal, MatrixOfOnesIsClampedNotRejected) {
  Inversion inv(2, {1, 1, 1, 1});
  ASSERT_EQ(inv.run(), 1);
  EXPECT_EQ(inv.indx[0], 1);  // equal merits exchange the rows
  // det = -1e-20, scaled after each factor: magnitude about 0.1 and exponent about -19.
  EXPECT_LT(inv.mantissa, 0);
  EXPECT_GE(std::fabs(inv.mantissa), 0.1);
  EXPECT_LE(std::fabs(inv.mantissa), 10.0);
  EXPECT_NEAR(inv.mantissa * std::pow(10.0, inv.exponent), -1e-20, 1e-32);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) EXPECT_NEAR(std::fabs(inv.a[i][j]), 1e20, 1e6);
}

TEST(LuReciprocal, ZeroRowFailsAndTouchesNothing) {
  Inversion inv(2, {0, 0, 1, 2});
  inv.indx[0] = 41;
  inv.indx[1] = 42;
  inv.y[0][0] = inv.y[0][1] = inv.y[1][0] = inv.y[1][1] = 3.5;
  inv.col[0] = inv.col[1] = 7.25;
  EXPECT_EQ(inv.run(), 0);
  EXPECT_EQ(inv.mantissa, 0.0);
  EXPECT_EQ(inv.exponent, 0);
  EXPECT_EQ(inv.a[0][0], 0.0);
  EXPECT_EQ(inv.a[0][1], 0.0);
  EXPECT_EQ(inv.a[1][0], 1.0);
  EXPECT_EQ(inv.a[1][1], 2.0);
  EXPECT_EQ(inv.indx[0], 41);
  EXPECT_EQ(inv.indx[1], 42);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) EXPECT_EQ(inv.y[i][j], 3.5);
  EXPECT_EQ(inv.col[0], 7.25);
  EXPECT_EQ(inv.col[1], 7.25);
}

TEST(LuReciprocal, OverflowingDeterminantStopsAndFails) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char *what;
    std::vector<double> matrix;
    double mantissa;
  } cases[] = {
      // Finite pivots whose product with the mantissa leaves the double range.
      {"diag(5, 1.7e308)", {5, 0, 0, 1.7e308}, inf},
      {"diag(-5, 1.7e308)", {-5, 0, 0, 1.7e308}, -inf},
      {"infinite pivot", {1, 0, 0, inf}, inf},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Inversion inv(2, c.matrix);
    EXPECT_EQ(inv.run(), 0);  // and returns at all: the scaling would divide infinity forever
    EXPECT_EQ(inv.mantissa, c.mantissa);
    EXPECT_EQ(inv.exponent, 0);
    // The inverse is still delivered for the finite part.
    EXPECT_EQ(inv.a[1][1], 1.0 / c.matrix[3]);
  }
}

TEST(LuReciprocal, ScalingAfterEveryFactorKeepsHugeAndTinyDeterminants) {
  // Diagonal matrices whose plain pivot products, 1e600 and 1e-380, are outside the double range
  // (1e-19 stays above the pivot clamp).
  const struct {
    int n;
    double d;
    double log10_det;
  } cases[] = {{2, 1e300, 600}, {20, 1e-19, -380}};
  for (const auto &c : cases) {
    std::vector<double> m(static_cast<size_t>(c.n * c.n), 0.0);
    for (int i = 0; i < c.n; i++) m[static_cast<size_t>(i * c.n + i)] = c.d;
    Inversion inv(c.n, m);
    ASSERT_EQ(inv.run(), 1);
    EXPECT_GE(std::fabs(inv.mantissa), 0.1);
    EXPECT_LE(std::fabs(inv.mantissa), 10.0);
    EXPECT_NEAR(std::log10(inv.mantissa) + inv.exponent, c.log10_det, 1e-9);
  }
}

// Determinant by cofactor expansion along the first row: independent of any elimination.
double cofactor_determinant(const std::vector<double> &m, int n) {
  if (n == 1) return m[0];
  double det = 0;
  for (int c = 0; c < n; c++) {
    std::vector<double> minor;
    for (int i = 1; i < n; i++)
      for (int j = 0; j < n; j++)
        if (j != c) minor.push_back(m[static_cast<size_t>(i * n + j)]);
    const double term = m[static_cast<size_t>(c)] * cofactor_determinant(minor, n - 1);
    det += (c % 2 == 0) ? term : -term;
  }
  return det;
}

TEST(LuReciprocal, RandomWellConditionedMatricesInvertAndScaleTheDeterminant) {
  std::mt19937 rng(20261222);
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::uniform_real_distribution<double> magnitude(-6.0, 6.0);
  for (int trial = 0; trial < 60; trial++) {
    const int n = 1 + trial % 7;
    // Diagonally dominant, rows scaled by random powers of ten: well conditioned after the
    // implicit row scaling, with determinants far outside [0.1, 10].
    std::vector<double> m(static_cast<size_t>(n * n));
    for (int i = 0; i < n; i++) {
      const double scale = std::pow(10.0, magnitude(rng));
      for (int j = 0; j < n; j++)
        m[static_cast<size_t>(i * n + j)] = scale * (entry(rng) + (i == j ? 2.0 * n : 0.0));
    }
    SCOPED_TRACE(trial);
    Inversion inv(n, m);
    ASSERT_EQ(inv.run(), 1);
    EXPECT_GE(std::fabs(inv.mantissa), 0.1);
    EXPECT_LE(std::fabs(inv.mantissa), 10.0);
    const double det = cofactor_determinant(m, n);
    const double scaled_det = inv.mantissa * std::pow(10.0, inv.exponent);
    // Tolerance: n^3 roundings of condition-bounded size, far above double epsilon.
    EXPECT_NEAR(scaled_det / det, 1.0, 1e-11);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double product = 0;
        for (int k = 0; k < n; k++) product += inv.a[i][k] * m[static_cast<size_t>(k * n + j)];
        EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-11) << i << "," << j;
      }
  }
}

}  // namespace
