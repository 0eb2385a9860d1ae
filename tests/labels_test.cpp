// Labelling rules: the winner among class log-likelihoods, the label kinds of a set, the colours.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "application/labels/labels.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Labels, LargestNumberWithTiesToTheFirst) {
  const struct {
    std::vector<double> loglik;
    int largest;
  } cases[] = {
      {{-3, -1, -2}, 1},     {{-1, -1, -2}, 0},  // tie: the first
      {{kNaN, -5, kNaN}, 1},                     // not-a-number takes no part
      {{kNaN, kNaN}, -1},    {{-kInf, -kInf}, 0}, {{-kInf, kInf, 3}, 1}, {{}, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(gmmsig::largest_number(c.loglik.data(), static_cast<int>(c.loglik.size())),
              c.largest);
}

// A set of classes with the given numbers and titles (no subclasses: labels need none).
struct Set {
  explicit Set(const std::vector<long> &numbers, const std::vector<std::string> &titles = {}) {
    I_InitSigSet(&set);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      ClassSig *c = I_NewClassSig(&set);
      c->classnum = numbers[i];
      if (i < titles.size()) I_SetClassTitle(c, titles[i].c_str());
    }
  }
  ~Set() { gmmsig_sigset_release(&set); }
  SigSet set;
};

TEST(Labels, NumbersWhenTheyTellClassesApartElsePositions) {
  using gmmsig::LabelKind;
  const struct {
    std::vector<long> numbers;
    LabelKind text, raster;
  } cases[] = {
      {{10, 20, 30}, LabelKind::number, LabelKind::number},
      {{1, 1, 1}, LabelKind::position, LabelKind::position},  // a split mixture
      {{0, 5}, LabelKind::number, LabelKind::position},       // 0 is nodata in rasters
      {{-4, -7}, LabelKind::number, LabelKind::number},
      {{3, 5000000000L}, LabelKind::number, LabelKind::position},  // beyond 32 bits
  };
  for (const auto &c : cases) {
    Set s(c.numbers);
    EXPECT_EQ(gmmsig::default_label_kind(s.set, false), c.text) << c.numbers[0];
    EXPECT_EQ(gmmsig::default_label_kind(s.set, true), c.raster) << c.numbers[0];
  }
}

TEST(Labels, TextOfEachKind) {
  Set s({10, 20}, {"water", ""});
  EXPECT_EQ(gmmsig::class_label(s.set, 1, gmmsig::LabelKind::number), 20);
  EXPECT_EQ(gmmsig::class_label(s.set, 1, gmmsig::LabelKind::position), 2);
  EXPECT_EQ(gmmsig::class_label(s.set, 1, gmmsig::LabelKind::name), 2);
  EXPECT_EQ(gmmsig::class_label_text(s.set, 0, gmmsig::LabelKind::name), "water");
  EXPECT_EQ(gmmsig::class_label_text(s.set, 1, gmmsig::LabelKind::name), "20");  // no title
  EXPECT_EQ(gmmsig::class_label_text(s.set, 0, gmmsig::LabelKind::position), "1");
  long lo = 0, hi = 0;
  gmmsig::label_range(s.set, gmmsig::LabelKind::number, &lo, &hi);
  EXPECT_EQ(lo, 10);
  EXPECT_EQ(hi, 20);
}

TEST(Labels, Colours) {
  // References from an independent HSV-to-RGB conversion of the stated hue, saturation and
  // value, rounded half away from zero.
  const struct {
    int position;
    int rgb[3];
  } cases[] = {
      {0, {242, 73, 73}},    {1, {57, 191, 96}},
      {2, {99, 42, 140}},    {3, {242, 229, 133}},  // saturation 0.45 from the fourth label on
      {5, {140, 77, 111}},   {6, {115, 242, 73}},
      {40, {133, 191, 105}}, {-1, {0, 0, 0}},
  };
  for (const auto &c : cases) {
    unsigned char rgb[3] = {1, 1, 1};
    gmmsig::label_colour(c.position, rgb);
    EXPECT_EQ((std::vector<int>{rgb[0], rgb[1], rgb[2]}),
              (std::vector<int>{c.rgb[0], c.rgb[1], c.rgb[2]}))
        << c.position;
  }
  // The first 64 labels all get colours of their own.
  std::set<std::vector<int>> seen;
  for (int w = 0; w < 64; ++w) {
    unsigned char rgb[3];
    gmmsig::label_colour(w, rgb);
    seen.insert({rgb[0], rgb[1], rgb[2]});
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
