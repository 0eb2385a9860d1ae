#include <gtest/gtest.h>

#include "storage/alloc_util.h"

TEST(AllocUtil, MatrixLayout) {
  double **m = G_alloc_matrix(2, 3);
  EXPECT_EQ(m[1], m[0] + 3);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(m[i][j], 0.0);
  G_free_matrix(m);
}
