// Crout LU decomposition with implicit pivoting, substitution, and the in-place inverse with its
// scaled determinant. The order of every sum and comparison is fixed: results must be reproducible
// bit for bit, so nothing here is reordered, vectorised or fused.
#include "linalg/lu_reciprocal.h"

#include <cmath>  // std::fabs, std::isinf

#include "storage/alloc_util.h"

namespace {

// Pivots are never rejected for being small, only clamped to this magnitude.
constexpr double kTiny = 1.0e-20;

double double_abs(double x) { return x < 0 ? -x : x; }

// Factors matrix in place into L (below the diagonal, unit diagonal implied) and U of its
// row-permuted self. Returns 0, with matrix and indx untouched, when a row is all zero.
int ludcmp(double **a, int n, int *indx, double *parity) {
  *parity = 1.0;
  double *scale = G_alloc_vector(n);

  for (int i = 0; i < n; i++) {
    double big = 0.0;
    for (int j = 0; j < n; j++)
      if (std::fabs(a[i][j]) > big) big = std::fabs(a[i][j]);
    if (big == 0.0) {
      G_free_vector(scale);
      return 0;
    }
    scale[i] = 1.0 / big;
  }

  for (int j = 0; j < n; j++) {
    for (int i = 0; i < j; i++) {
      double sum = a[i][j];
      for (int k = 0; k < i; k++) sum = sum - a[i][k] * a[k][j];
      a[i][j] = sum;
    }

    // Greater-or-equal: on equal merits the later row becomes the pivot, and row j always
    // qualifies, so p is always set.
    double big = 0.0;
    int p = j;
    for (int i = j; i < n; i++) {
      double sum = a[i][j];
      for (int k = 0; k < j; k++) sum = sum - a[i][k] * a[k][j];
      a[i][j] = sum;
      const double merit = scale[i] * std::fabs(sum);
      if (merit >= big) {
        big = merit;
        p = i;
      }
    }

    if (p != j) {
      for (int k = 0; k < n; k++) {
        const double t = a[p][k];
        a[p][k] = a[j][k];
        a[j][k] = t;
      }
      *parity = -*parity;
      scale[p] = scale[j];
    }
    indx[j] = p;

    if (a[j][j] >= 0 && a[j][j] < kTiny)
      a[j][j] = kTiny;
    else if (a[j][j] > -kTiny && a[j][j] < 0)
      a[j][j] = -kTiny;

    if (j < n - 1) {
      const double r = 1.0 / a[j][j];
      for (int i = j + 1; i < n; i++) a[i][j] = a[i][j] * r;
    }
  }

  G_free_vector(scale);
  return 1;
}

// Solves with the factors of ludcmp; b is replaced by the solution. Leading zeros of b cost no
// products: the forward sums start at the first row where a non-zero value arrives.
void lubksb(double **a, int n, const int *indx, double *b) {
  int first = -1;
  for (int i = 0; i < n; i++) {
    const int p = indx[i];
    double sum = b[p];
    b[p] = b[i];
    if (first >= 0) {
      for (int k = first; k < i; k++) sum = sum - a[i][k] * b[k];
    } else if (sum != 0) {
      first = i;
    }
    b[i] = sum;
  }
  for (int i = n - 1; i >= 0; i--) {
    double sum = b[i];
    for (int k = i + 1; k < n; k++) sum = sum - a[i][k] * b[k];
    b[i] = sum / a[i][i];
  }
}

}  // namespace

extern "C" int lu_reciprocal(double **matrix, int n, double *det_mantissa, int *det_exponent,
                             int *indx, double **y, double *col) {
  double parity;
  if (!ludcmp(matrix, n, indx, &parity)) {
    *det_mantissa = 0.0;
    *det_exponent = 0;
    return 0;
  }

  // The mantissa is brought back into [0.1, 10] after every factor, so the plain product of the
  // pivots, which could overflow or underflow, is never formed.
  int status = 1;
  double m = parity;
  int e = 0;
  for (int i = 0; i < n; i++) {
    m = m * matrix[i][i];
    if (std::isinf(m)) {
      // Dividing an infinity by ten never brings it into range.
      status = 0;
      break;
    }
    while (double_abs(m) > 10.0) {
      m = m / 10.0;
      e++;
    }
    while (double_abs(m) < 0.1 && double_abs(m) > 0.0) {
      m = m * 10.0;
      e--;
    }
  }
  *det_mantissa = m;
  *det_exponent = e;

  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) col[j] = 0.0;
    col[i] = 1.0;
    lubksb(matrix, n, indx, col);
    for (int j = 0; j < n; j++) y[j][i] = col[j];
  }
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) matrix[i][j] = y[i][j];
  return status;
}
