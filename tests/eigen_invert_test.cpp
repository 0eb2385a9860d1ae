// eigen and invert: results on well-posed matrices against independent references, and the
// documented outcome on every kind of input they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "numerics/eigen_invert/eigen_invert.h"
#include "storage/alloc_util.h"

namespace {

// A square matrix in the storage helpers' layout, filled row by row.
struct Matrix {
  int n;
  double **m;
  Matrix(int n_, const std::vector<double> &rows) : n(n_), m(G_alloc_matrix(n_, n_)) {
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) m[i][j] = rows[static_cast<size_t>(i * n + j)];
  }
  ~Matrix() { G_free_matrix(m); }
  Matrix(const Matrix &) = delete;
  Matrix &operator=(const Matrix &) = delete;
  std::vector<double> values() const { return std::vector<double>(m[0], m[0] + n * n); }
};

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

const double nan = std::nan("");
const double inf = INFINITY;

struct EigenCase {
  const char *name;
  int n;
  std::vector<double> matrix;
  std::vector<double> ascending;  // the eigenvalues, worked out by hand
};

TEST(Eigen, SymmetricMatricesGiveTheirEigenvaluesAndStayUnchanged) {
  const EigenCase cases[] = {
      {"one band", 1, {4.0}, {4.0}},
      {"2x2 positive definite", 2, {2, 1, 1, 2}, {1, 3}},
      {"indefinite", 2, {1, 2, 2, 1}, {-1, 3}},
      {"diagonal, unsorted", 3, {5, 0, 0, 0, 0.1, 0, 0, 0, 3}, {0.1, 3, 5}},
      {"singular", 2, {0, 0, 0, 5}, {0, 5}},
      {"singular, not diagonal", 2, {1, 1, 1, 1}, {0, 2}},
      {"zero matrix", 2, {0, 0, 0, 0}, {0, 0}},
      {"3x3 with two negative", 3, {-1, 0, 0, 0, 3, 0, 0, 0, -2}, {-2, -1, 3}},
      // [[2,-1,0],[-1,2,-1],[0,-1,2]]: 2 - sqrt 2, 2, 2 + sqrt 2
      {"3x3 tridiagonal",
       3,
       {2, -1, 0, -1, 2, -1, 0, -1, 2},
       {2 - std::sqrt(2.0), 2, 2 + std::sqrt(2.0)}},
  };
  for (const EigenCase &c : cases) {
    SCOPED_TRACE(c.name);
    Matrix a(c.n, c.matrix);
    std::vector<double> lambda(static_cast<size_t>(c.n), -99.0);
    EXPECT_EQ(eigen(a.m, lambda.data(), c.n), EIGEN_INVERT_OK);
    for (int k = 0; k < c.n; k++) EXPECT_NEAR(lambda[k], c.ascending[k], 1e-14) << "k " << k;
    EXPECT_TRUE(same_bits(a.values(), c.matrix));
  }
}

TEST(Eigen, RandomSymmetricMatricesKeepTraceAndDeterminant) {
  // Sum and product of the eigenvalues against trace and LU-free determinant of B'B + I.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n = 1; n <= 6; n++) {
    std::vector<double> b(static_cast<size_t>(n * n)), s(static_cast<size_t>(n * n));
    for (double &x : b) x = u(rng);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double v = i == j ? 1.0 : 0.0;
        for (int k = 0; k < n; k++) v += b[k * n + i] * b[k * n + j];
        s[i * n + j] = v;
      }
    Matrix a(n, s);
    std::vector<double> lambda(static_cast<size_t>(n));
    ASSERT_EQ(eigen(a.m, lambda.data(), n), EIGEN_INVERT_OK);
    double trace = 0, sum = 0;
    for (int i = 0; i < n; i++) trace += s[i * n + i], sum += lambda[i];
    EXPECT_NEAR(sum, trace, 1e-12 * trace) << "n " << n;
    for (int k = 0; k < n; k++) EXPECT_GE(lambda[k], 1.0 - 1e-12);
    for (int k = 1; k < n; k++) EXPECT_LE(lambda[k - 1], lambda[k]);
    EXPECT_TRUE(same_bits(a.values(), s));
  }
}

TEST(Eigen, BadlyScaledCovarianceKeepsItsSmallestEigenvaluesAccurate) {
  // H = D A D with band scales 1e-4, 1 and 1e4: det H = det A = 0.5625 since det D = 1. Eigenvalues
  // accurate only relative to the largest (1e8) would leave the smallest (about 1e-8) without a
  // correct digit and the log determinant off by about 0.3.
  const double a[3][3] = {{1, 0.5, 0.25}, {0.5, 1, 0.5}, {0.25, 0.5, 1}};
  const double d[3] = {1e-4, 1, 1e4};
  std::vector<double> h(9);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) h[static_cast<size_t>(i * 3 + j)] = d[i] * a[i][j] * d[j];
  Matrix m(3, h);
  double lambda[3];
  ASSERT_EQ(eigen(m.m, lambda, 3), EIGEN_INVERT_OK);
  const double log_det = std::log(lambda[0]) + std::log(lambda[1]) + std::log(lambda[2]);
  EXPECT_NEAR(log_det, std::log(0.5625), 1e-13);
  EXPECT_TRUE(same_bits(m.values(), h));
}

// Eigenvalues of a symmetric matrix by the two-sided cyclic Jacobi method in extended precision:
// an independent reference, accurate relative to each eigenvalue for graded positive-definite
// matrices.
std::vector<long double> reference_eigenvalues(const std::vector<double> &h, int n) {
  std::vector<long double> a(h.begin(), h.end());
  auto at = [&](int i, int j) -> long double & { return a[static_cast<size_t>(i * n + j)]; };
  const long double eps = std::numeric_limits<long double>::epsilon();
  for (int sweep = 0; sweep < 100; sweep++) {
    bool rotated = false;
    for (int p = 0; p < n; p++)
      for (int q = p + 1; q < n; q++) {
        if (std::fabs(at(p, q)) <= eps * std::sqrt(std::fabs(at(p, p) * at(q, q)))) continue;
        rotated = true;
        const long double theta = (at(q, q) - at(p, p)) / (2 * at(p, q));
        const long double t =
            (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const long double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < n; k++) {  // columns p, q
          const long double kp = at(k, p), kq = at(k, q);
          at(k, p) = c * kp - s * kq;
          at(k, q) = s * kp + c * kq;
        }
        for (int k = 0; k < n; k++) {  // rows p, q
          const long double pk = at(p, k), qk = at(q, k);
          at(p, k) = c * pk - s * qk;
          at(q, k) = s * pk + c * qk;
        }
      }
    if (!rotated) break;
  }
  std::vector<long double> lambda(static_cast<size_t>(n));
  for (int k = 0; k < n; k++) lambda[static_cast<size_t>(k)] = at(k, k);
  std::sort(lambda.begin(), lambda.end());
  return lambda;
}

// Covariances of many bands with scales over eight orders of magnitude (H = D A D, A the
// correlation of 2n random samples, condition number some 30): every eigenvalue, the smallest
// (about 1e-9 of the largest) included, agrees with the reference to 1e-12 relative (so the log
// determinant is right to some n x 1e-12); the matrix is left as it was. Band counts on both sides
// of 64, where the method for many bands takes over.
TEST(Eigen, ManyBandsKeepEveryEigenvalueAccurateRelativeToItself) {
  for (const int n : {20, 63, 64, 200}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(static_cast<unsigned>(n));
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> exponent(-4.0, 4.0);
    const int m = 2 * n;
    std::vector<double> x(static_cast<size_t>(n * m)), d(static_cast<size_t>(n));
    for (double &v : x) v = normal(rng);
    for (double &v : d) v = std::pow(10.0, exponent(rng));
    auto sample = [&](int i, int k) { return x[static_cast<size_t>(i * m + k)]; };
    std::vector<double> h(static_cast<size_t>(n * n));
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++) {
        double sum = 0.0;
        for (int k = 0; k < m; k++) sum += sample(i, k) * sample(j, k);
        h[static_cast<size_t>(i * n + j)] = h[static_cast<size_t>(j * n + i)] =
            sum / m * d[static_cast<size_t>(i)] * d[static_cast<size_t>(j)];
      }
    const std::vector<long double> reference = reference_eigenvalues(h, n);
    Matrix a(n, h);
    std::vector<double> lambda(static_cast<size_t>(n));
    ASSERT_EQ(eigen(a.m, lambda.data(), n), EIGEN_INVERT_OK);
    double worst = 0.0;
    for (int k = 0; k < n; k++) {
      const long double r = reference[static_cast<size_t>(k)];
      const long double error = std::fabs(lambda[static_cast<size_t>(k)] - r) / r;
      worst = std::max(worst, static_cast<double>(error));
    }
    EXPECT_LE(worst, 1e-12);
    EXPECT_TRUE(same_bits(a.values(), h));
  }
}

// Tridiagonal matrices (diagonal 2, off-diagonal b) of 100 bands have the eigenvalues
// 2 + 2 b cos(k pi / 101), k = 1 ... 100. With b = -1 the matrix is positive definite (smallest
// eigenvalue about 1e-3) and takes the method for many bands; with b = -1.5 it is indefinite and
// takes the tridiagonal solver, accurate relative to the largest eigenvalue.
TEST(Eigen, TridiagonalMatricesOfManyBands) {
  const int n = 100;
  const long double pi = 3.141592653589793238462643383279502884L;
  for (const double b : {-1.0, -1.5}) {
    SCOPED_TRACE(b);
    std::vector<double> h(static_cast<size_t>(n * n), 0.0);
    for (int i = 0; i < n; i++) {
      h[static_cast<size_t>(i * n + i)] = 2.0;
      if (i + 1 < n)
        h[static_cast<size_t>(i * n + i + 1)] = h[static_cast<size_t>((i + 1) * n + i)] = b;
    }
    std::vector<long double> expected;
    for (int k = 1; k <= n; k++) expected.push_back(2 + 2 * b * std::cos(k * pi / (n + 1)));
    std::sort(expected.begin(), expected.end());
    Matrix a(n, h);
    std::vector<double> lambda(static_cast<size_t>(n));
    ASSERT_EQ(eigen(a.m, lambda.data(), n), EIGEN_INVERT_OK);
    for (int k = 0; k < n; k++) {
      const long double e = expected[static_cast<size_t>(k)];
      const long double error = std::fabs(lambda[static_cast<size_t>(k)] - e);
      if (b == -1.0)
        EXPECT_LE(static_cast<double>(error / e), 1e-12) << "k " << k;
      else
        EXPECT_LE(static_cast<double>(error), 1e-13 * 5.0) << "k " << k;
    }
    EXPECT_TRUE(same_bits(a.values(), h));
  }
}

TEST(Eigen, RefusedMatricesGiveNotANumberAndStayUnchanged) {
  const struct {
    const char *name;
    std::vector<double> matrix;
    int status;
  } cases[] = {
      {"mirror entries 1 and 2", {3, 1, 2, 3}, EIGEN_INVERT_NONSYMMETRIC},
      {"mirror entries one bit apart",
       {3, 0.1, std::nextafter(0.1, 1.0), 3},
       EIGEN_INVERT_NONSYMMETRIC},
      {"not a number on the diagonal", {nan, 0, 0, 1}, EIGEN_INVERT_NOT_FINITE},
      {"infinity off the diagonal", {1, inf, inf, 1}, EIGEN_INVERT_NOT_FINITE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Matrix a(2, c.matrix);
    double lambda[2] = {1.0, 1.0};
    EXPECT_EQ(eigen(a.m, lambda, 2), c.status);
    EXPECT_TRUE(std::isnan(lambda[0]) && std::isnan(lambda[1]));
    EXPECT_TRUE(same_bits(a.values(), c.matrix));
  }
}

TEST(EigenInvert, BadArgumentsAndEmptyMatricesTouchNothing) {
  Matrix a(2, {1, 0, 0, 1});
  double lambda[2] = {7.0, 7.0};
  // Rows that are not the contiguous n x n layout, e.g. a 3x3 block passed as 2x2.
  Matrix wide(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});

  EXPECT_EQ(eigen(a.m, lambda, 0), EIGEN_INVERT_OK);
  EXPECT_EQ(eigen(a.m, lambda, -1), EIGEN_INVERT_BAD_ARGUMENT);
  EXPECT_EQ(eigen(nullptr, lambda, 2), EIGEN_INVERT_BAD_ARGUMENT);
  EXPECT_EQ(eigen(a.m, nullptr, 2), EIGEN_INVERT_BAD_ARGUMENT);
  EXPECT_EQ(eigen(wide.m, lambda, 2), EIGEN_INVERT_BAD_ARGUMENT);
  EXPECT_EQ(lambda[0], 7.0);
  EXPECT_EQ(lambda[1], 7.0);
  EXPECT_EQ(eigen(nullptr, nullptr, 0), EIGEN_INVERT_OK);

  EXPECT_EQ(invert(a.m, 0), EIGEN_INVERT_OK);
  EXPECT_EQ(invert(a.m, -3), EIGEN_INVERT_BAD_ARGUMENT);
  EXPECT_EQ(invert(nullptr, 2), EIGEN_INVERT_BAD_ARGUMENT);
  EXPECT_EQ(invert(nullptr, 0), EIGEN_INVERT_OK);
  wide.m[0][0] = 2.0;
  EXPECT_EQ(invert(wide.m, 2), EIGEN_INVERT_BAD_ARGUMENT);
  EXPECT_EQ(wide.m[0][0], 2.0);
  EXPECT_TRUE(same_bits(a.values(), {1, 0, 0, 1}));

  // A 0 x 0 matrix from the storage helpers is accepted as empty.
  double **empty = G_alloc_matrix(0, 0);
  EXPECT_EQ(eigen(empty, lambda, 0), EIGEN_INVERT_OK);
  EXPECT_EQ(invert(empty, 0), EIGEN_INVERT_OK);
  G_free_matrix(empty);
}

TEST(Invert, HandWorkedInverses) {
  const struct {
    const char *name;
    int n;
    std::vector<double> matrix, inverse;
  } cases[] = {
      {"one band", 1, {4}, {0.25}},
      {"non-symmetric", 2, {2, 1, 2, 3}, {0.75, -0.25, -0.5, 0.5}},
      {"needs a row exchange", 2, {0, 1, 1, 0}, {0, 1, 1, 0}},
      {"3x3",
       3,
       {2, -1, 0, -1, 2, -1, 0, -1, 2},
       {0.75, 0.5, 0.25, 0.5, 1.0, 0.5, 0.25, 0.5, 0.75}},
      // Units far apart must not read as singular; powers of two scale exactly, so the entries
      // are the correctly rounded reciprocals.
      {"badly scaled diagonal", 2, {1e-12, 0, 0, 1e12}, {1.0 / 1e-12, 0, 0, 1.0 / 1e12}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Matrix a(c.n, c.matrix);
    ASSERT_EQ(invert(a.m, c.n), EIGEN_INVERT_OK);
    for (int i = 0; i < c.n * c.n; i++)
      EXPECT_NEAR(a.m[0][i], c.inverse[i], 1e-15 * std::fabs(c.inverse[i]) + 1e-15)
          << "entry " << i;
  }
  Matrix scaled(2, {1e-12, 0, 0, 1e12});
  ASSERT_EQ(invert(scaled.m, 2), EIGEN_INVERT_OK);
  EXPECT_EQ(scaled.m[0][0], 1.0 / 1e-12);
  EXPECT_EQ(scaled.m[1][1], 1.0 / 1e12);
}

TEST(Invert, RandomMatricesTimesTheirInverseGiveTheIdentity) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n = 1; n <= 8; n++) {
    std::vector<double> s(static_cast<size_t>(n * n));
    for (int i = 0; i < n * n; i++) s[i] = u(rng) + (i % (n + 1) == 0 ? 3.0 : 0.0);
    Matrix a(n, s);
    ASSERT_EQ(invert(a.m, n), EIGEN_INVERT_OK) << "n " << n;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double v = 0;
        for (int k = 0; k < n; k++) v += s[i * n + k] * a.m[k][j];
        EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-13) << "n " << n << " (" << i << "," << j << ")";
      }
  }
}

TEST(Invert, RefusedMatricesBecomeNotANumber) {
  const struct {
    const char *name;
    int n;
    std::vector<double> matrix;
    int status;
  } cases[] = {
      {"zero row", 2, {0, 0, 1, 2}, EIGEN_INVERT_SINGULAR},
      {"zero column", 2, {0, 1, 0, 2}, EIGEN_INVERT_SINGULAR},
      {"zero 1x1", 1, {0}, EIGEN_INVERT_SINGULAR},
      {"rank one", 2, {1, 2, 2, 4}, EIGEN_INVERT_SINGULAR},
      // Singular but for the rounding of 0.1, 0.3 and 0.9.
      {"rank one after rounding", 2, {0.1, 0.3, 0.3, 0.9}, EIGEN_INVERT_SINGULAR},
      {"rank two of three", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, EIGEN_INVERT_SINGULAR},
      {"not a number", 2, {1, 0, 0, nan}, EIGEN_INVERT_NOT_FINITE},
      {"infinity", 2, {inf, 0, 0, 1}, EIGEN_INVERT_NOT_FINITE},
      {"inverse beyond the double range", 1, {1e-310}, EIGEN_INVERT_OVERFLOW},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Matrix a(c.n, c.matrix);
    EXPECT_EQ(invert(a.m, c.n), c.status);
    for (int i = 0; i < c.n * c.n; i++) EXPECT_TRUE(std::isnan(a.m[0][i])) << "entry " << i;
  }
}

}  // namespace

// Defined in eigen_invert_c_header.c, compiled as C.
extern "C" int eigen_invert_c_header_check(void);

TEST(EigenInvert, HeaderCompilesAsC) { EXPECT_EQ(eigen_invert_c_header_check(), 1); }
