// Confusion matrix and accuracy measures against hand-computed matrices: kappa and its standard
// error, undefined per-class measures, the unlabelled column, classes arriving in any order, and
// refusals that count nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "application/accuracy/accuracy.h"

extern "C" int accuracy_c_header_check(void);

namespace {

struct Matrix {
  Matrix() : m(gmmsig_confusion_new()) {}
  ~Matrix() { gmmsig_confusion_free(m); }
  Matrix(const Matrix &) = delete;
  Matrix &operator=(const Matrix &) = delete;
  // Adds count samples of (reference, predicted); predicted < 0 means unlabelled.
  void add(long reference, long predicted, int count) {
    std::vector<long> r(static_cast<size_t>(count), reference), p(r.size(), predicted);
    std::vector<unsigned char> none(r.size(), predicted < 0 ? 1 : 0);
    ASSERT_EQ(gmmsig_confusion_add(m, r.data(), p.data(), none.data(), r.size(), nullptr),
              GMMSIG_OK);
  }
  // Adds the cells of a matrix written out by hand, in the order given.
  struct Cell {
    long reference, predicted;
    int count;
  };
  void add(std::initializer_list<Cell> cells) {
    for (const Cell &c : cells) add(c.reference, c.predicted, c.count);
  }
  gmmsig_confusion *m;
};

TEST(Accuracy, TwoClassesByHand) {
  // Reference 10: 20 right, 5 taken for 20; reference 20: 10 taken for 10, 15 right. N = 50,
  // p_o = 0.7, p_e = (25 * 30 + 25 * 20) / 2500 = 0.5, kappa = 0.4. Standard error: t3 = 0.71,
  // t4 = 126250 / 125000 = 1.01, var = (0.84 - 0.048 + 0.0144) / 50 = 0.016128. (The simpler
  // sqrt(p_o (1 - p_o) / (N (1 - p_e)^2)) would give 0.1296.)
  Matrix x;
  x.add({{20, 10, 10}, {10, 10, 20}, {20, 20, 15}, {10, 20, 5}});
  ASSERT_EQ(gmmsig_confusion_nclasses(x.m), 2);
  EXPECT_EQ(gmmsig_confusion_label(x.m, 0), 10);
  EXPECT_EQ(gmmsig_confusion_label(x.m, 1), 20);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 0, 0), 20);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 0, 1), 5);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 1, 0), 10);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 1, 1), 15);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 1, 2), 0);
  gmmsig_accuracy a;
  ASSERT_EQ(gmmsig_confusion_measures(x.m, &a), GMMSIG_OK);
  EXPECT_EQ(a.total, 50);
  EXPECT_EQ(a.correct, 35);
  EXPECT_NEAR(a.overall, 0.7, 1e-15);
  EXPECT_NEAR(a.chance, 0.5, 1e-15);
  EXPECT_NEAR(a.kappa, 0.4, 1e-15);
  EXPECT_NEAR(a.kappa_se, std::sqrt(0.016128), 1e-14);
  const struct {
    double producers, users, f1;
  } expected[2] = {{0.8, 2.0 / 3.0, 8.0 / 11.0}, {0.6, 0.75, 2.0 / 3.0}};
  for (int i = 0; i < 2; ++i) {
    gmmsig_class_accuracy c;
    ASSERT_EQ(gmmsig_confusion_class_measures(x.m, i, &c), GMMSIG_OK);
    EXPECT_EQ(c.reference, 25);
    EXPECT_EQ(c.predicted, i == 0 ? 30 : 20);
    EXPECT_NEAR(c.producers, expected[i].producers, 1e-15);
    EXPECT_NEAR(c.users, expected[i].users, 1e-15);
    EXPECT_NEAR(c.f1, expected[i].f1, 1e-15);
  }
}

TEST(Accuracy, UnlabelledColumnAndClassWithoutReference) {
  // Rows reference 1, 2, 5, 7; columns predicted 1, 2, 5, 7 | unlabelled:
  //   1: 8 1 0 1 | 0     2: 2 5 1 0 | 2     5: no reference sample     7: 1 0 3 6 | 0
  // N = 30, p_o = 19/30, column totals 11 6 4 7 | 2, p_e = (10*11 + 10*6 + 0*4 + 10*7) / 900 =
  // 4/15, kappa = (19/30 - 8/30) / (22/30) = 1/2; t3 = (8*21 + 5*16 + 6*17) / 900 = 7/18,
  // t4 = 212/675, var = 509/43560 (exact fractions of the header's formula).
  Matrix x;
  x.add({{1, 1, 8},
         {1, 2, 1},
         {1, 7, 1},  // reference 1
         {2, 1, 2},
         {2, 2, 5},
         {2, 5, 1},
         {2, -1, 2} /* unlabelled */,  // reference 2
         {7, 1, 1},
         {7, 5, 3},
         {7, 7, 6}});  // reference 7
  gmmsig_accuracy a;
  ASSERT_EQ(gmmsig_confusion_measures(x.m, &a), GMMSIG_OK);
  EXPECT_EQ(a.total, 30);
  EXPECT_EQ(a.unlabelled, 2);
  EXPECT_NEAR(a.overall, 19.0 / 30.0, 1e-15);
  EXPECT_NEAR(a.chance, 4.0 / 15.0, 1e-15);
  EXPECT_NEAR(a.kappa, 0.5, 1e-15);
  EXPECT_NEAR(a.kappa_se, std::sqrt(509.0 / 43560.0), 1e-14);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 1, 4), 2);
  // Whole rows, the empty row of class 5 included, agree with the cells.
  for (int i = 0; i < 4; ++i) {
    long long row[5] = {-1, -1, -1, -1, -1};
    ASSERT_EQ(gmmsig_confusion_row(x.m, i, row), GMMSIG_OK);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(row[j], gmmsig_confusion_count(x.m, i, j)) << i << j;
  }
  long long spare[5];
  EXPECT_EQ(gmmsig_confusion_row(x.m, 4, spare), GMMSIG_REJECTED);
  gmmsig_class_accuracy c;
  ASSERT_EQ(gmmsig_confusion_class_measures(x.m, 1, &c), GMMSIG_OK);
  EXPECT_NEAR(c.producers, 0.5, 1e-15);  // the unlabelled samples are omissions
  EXPECT_NEAR(c.users, 5.0 / 6.0, 1e-15);
  ASSERT_EQ(gmmsig_confusion_class_measures(x.m, 2, &c), GMMSIG_OK);
  EXPECT_EQ(c.label, 5);
  EXPECT_TRUE(std::isnan(c.producers));
  EXPECT_EQ(c.users, 0.0);
  EXPECT_EQ(c.f1, 0.0);
}

TEST(Accuracy, ClassesArrivingLaterKeepTheCounts) {
  // The same samples in one call and in three, the later calls bringing smaller labels.
  const std::vector<long> ref = {30, 30, 20, 10, 30, 10, 20, 20};
  const std::vector<long> pred = {30, 20, 20, 10, 10, 30, 20, 10};
  Matrix whole, parts;
  ASSERT_EQ(gmmsig_confusion_add(whole.m, ref.data(), pred.data(), nullptr, ref.size(), nullptr),
            GMMSIG_OK);
  for (const auto &range : {std::pair<int, int>{0, 1}, {1, 3}, {3, 8}})
    ASSERT_EQ(
        gmmsig_confusion_add(parts.m, ref.data() + range.first, pred.data() + range.first, nullptr,
                             static_cast<size_t>(range.second - range.first), nullptr),
        GMMSIG_OK);
  ASSERT_EQ(gmmsig_confusion_nclasses(parts.m), 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= 3; ++j)
      EXPECT_EQ(gmmsig_confusion_count(parts.m, i, j), gmmsig_confusion_count(whole.m, i, j));
  EXPECT_EQ(gmmsig_confusion_count(whole.m, 2, 1), 1);  // reference 30 taken for 20
}

TEST(Accuracy, AgreementLimits) {
  Matrix perfect, single;
  perfect.add(1, 1, 4);
  perfect.add(2, 2, 6);
  single.add(3, 3, 5);
  gmmsig_accuracy a;
  ASSERT_EQ(gmmsig_confusion_measures(perfect.m, &a), GMMSIG_OK);
  EXPECT_EQ(a.overall, 1.0);
  EXPECT_EQ(a.kappa, 1.0);
  EXPECT_EQ(a.kappa_se, 0.0);
  // One class everywhere: chance agreement is 1 and kappa is undefined.
  ASSERT_EQ(gmmsig_confusion_measures(single.m, &a), GMMSIG_OK);
  EXPECT_EQ(a.overall, 1.0);
  EXPECT_TRUE(std::isnan(a.kappa));
  EXPECT_TRUE(std::isnan(a.kappa_se));
}

TEST(Accuracy, RefusalsCountNothing) {
  Matrix x;
  const long classes[] = {1, 2, 2};
  ASSERT_EQ(gmmsig_confusion_set_classes(x.m, classes, 3), GMMSIG_OK);
  EXPECT_EQ(gmmsig_confusion_nclasses(x.m), 2);
  const long ref[] = {1, 2, 3}, pred[] = {1, 1, 1};
  size_t bad = 99;
  EXPECT_EQ(gmmsig_confusion_add(x.m, ref, pred, nullptr, 3, &bad), GMMSIG_REJECTED);
  EXPECT_EQ(bad, 2u);
  gmmsig_accuracy a;
  EXPECT_EQ(gmmsig_confusion_measures(x.m, &a), GMMSIG_REJECTED);  // nothing was counted
  // An unlabelled prediction is not read, so no label can be wrong there.
  const long pred2[] = {1, 9, 9};
  const unsigned char none[] = {0, 1, 0};
  EXPECT_EQ(gmmsig_confusion_add(x.m, ref, pred2, none, 2, &bad), GMMSIG_OK);
  EXPECT_EQ(gmmsig_confusion_add(x.m, ref, pred2, none, 3, &bad), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_confusion_set_classes(x.m, classes, 1), GMMSIG_REJECTED);  // has samples
  EXPECT_EQ(gmmsig_confusion_add(nullptr, ref, pred, nullptr, 1, nullptr), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_confusion_add(x.m, nullptr, pred, nullptr, 1, nullptr), GMMSIG_REJECTED);
  gmmsig_class_accuracy c;
  EXPECT_EQ(gmmsig_confusion_class_measures(x.m, 2, &c), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 0, 3), 0);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 1, 2), 1);
}

// Many classes cost what their samples cost: 30 000 identifiers, each its own class, predicted
// right but for one in ten taken for the next. A dense matrix would need 7 GB; the measures must
// still be those of the formulas.
TEST(Accuracy, ManyClassesAreSparseAndACapStopsThem) {
  const long k = 30000;
  std::vector<long> ref, pred;
  for (long c = 0; c < k; ++c) {
    ref.push_back(c + 1);
    pred.push_back(c % 10 == 0 ? (c + 1) % k + 1 : c + 1);
  }
  Matrix x;
  ASSERT_EQ(gmmsig_confusion_add(x.m, ref.data(), pred.data(), nullptr, ref.size(), nullptr),
            GMMSIG_OK);
  ASSERT_EQ(gmmsig_confusion_nclasses(x.m), k);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 0, 1), 1);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 0, 0), 0);
  EXPECT_EQ(gmmsig_confusion_count(x.m, 1, 1), 1);
  gmmsig_accuracy a;
  ASSERT_EQ(gmmsig_confusion_measures(x.m, &a), GMMSIG_OK);
  EXPECT_EQ(a.correct, k - k / 10);
  // Every row total is 1, so p_e = (sum of the column totals) / k^2 = 1 / k.
  EXPECT_DOUBLE_EQ(a.chance, 1.0 / k);
  EXPECT_DOUBLE_EQ(a.kappa, (0.9 - 1.0 / k) / (1.0 - 1.0 / k));

  // A cap of 3 classes: the call that would bring the fourth is refused at that sample, whole.
  Matrix capped;
  ASSERT_EQ(gmmsig_confusion_set_max_classes(capped.m, 3), GMMSIG_OK);
  const long r[] = {1, 2, 2, 3, 4}, p[] = {1, 2, 3, 3, 1};
  size_t bad = 99;
  EXPECT_EQ(gmmsig_confusion_add(capped.m, r, p, nullptr, 5, &bad), GMMSIG_REJECTED);
  EXPECT_EQ(bad, 4u);
  EXPECT_EQ(gmmsig_confusion_nclasses(capped.m), 0);
  ASSERT_EQ(gmmsig_confusion_add(capped.m, r, p, nullptr, 4, &bad), GMMSIG_OK);
  EXPECT_EQ(gmmsig_confusion_set_max_classes(capped.m, 2), GMMSIG_REJECTED);  // holds 3 already
  EXPECT_EQ(gmmsig_confusion_set_max_classes(capped.m, -1), GMMSIG_REJECTED);
}

TEST(AccuracyHeader, CompilesAndWorksAsC) { EXPECT_TRUE(accuracy_c_header_check()); }

}  // namespace
