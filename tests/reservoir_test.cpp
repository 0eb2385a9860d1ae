// Tests of the seeded per-class sample draw: the samples a seed keeps are fixed (files written
// from a draw must not change between versions), kept samples come back in source order, and a
// cap of 0 or above the count keeps everything.
#include "application/sampling/reservoir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using gmmsig::ClassReservoirs;
using gmmsig::Reservoir;

std::vector<double> firsts(const Reservoir &r) {
  std::vector<double> out;
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(r.row(i)[0]);
  return out;
}

TEST(Reservoir, SeedFixesTheDrawAcrossInterleavedClasses) {
  // Two classes share one generator, offered in source order (every third sample is class 2).
  // The expected samples are those the draw has always kept for seed 7: a change of the draw
  // (the modulus, the order of the generator calls, the replacement rule) changes them.
  ClassReservoirs draw(2, 4, 7);
  for (std::uint64_t i = 0; i < 40; ++i) {
    const double v[2] = {static_cast<double>(i), -static_cast<double>(i)};
    draw.add(i % 3 == 0 ? 2 : 1, v, 0.5 + static_cast<double>(i), i);
  }
  draw.finish();
  ASSERT_EQ(draw.size(), 2u);
  const Reservoir &a = draw.classes().at(1), &b = draw.classes().at(2);
  EXPECT_EQ(a.seen(), 26u);
  EXPECT_EQ(b.seen(), 14u);
  EXPECT_EQ(firsts(a), (std::vector<double>{8, 10, 16, 26}));
  EXPECT_EQ(firsts(b), (std::vector<double>{0, 6, 9, 12}));
  for (const Reservoir *r : {&a, &b}) {
    for (std::size_t i = 0; i < r->size(); ++i) {
      // Values, weight and index stay together through replacement and sorting.
      EXPECT_EQ(r->row(i)[1], -r->row(i)[0]);
      EXPECT_EQ(r->weight(i), 0.5 + r->row(i)[0]);
      EXPECT_EQ(static_cast<double>(r->index(i)), r->row(i)[0]);
    }
  }
  EXPECT_EQ(a.first_index(), 8u);

  // The same seed and offers again: the same samples.
  ClassReservoirs again(2, 4, 7);
  for (std::uint64_t i = 0; i < 40; ++i) {
    const double v[2] = {static_cast<double>(i), -static_cast<double>(i)};
    again.add(i % 3 == 0 ? 2 : 1, v, 0.5 + static_cast<double>(i), i);
  }
  again.finish();
  EXPECT_EQ(firsts(again.classes().at(1)), firsts(a));
  ClassReservoirs::Map taken = again.take();
  EXPECT_EQ(firsts(taken.at(2)), firsts(b));
  EXPECT_TRUE(again.empty());
  // Offers after take() start new reservoirs, even for the key offered last.
  const double v[2] = {99, -99};
  again.add(2, v, 1.0, 99);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(firsts(again.classes().at(2)), (std::vector<double>{99}));
  EXPECT_EQ(taken.at(2).seen(), 14u);
}

TEST(Reservoir, KeepsEverythingInSourceOrderWhenNotFull) {
  for (std::size_t cap : {std::size_t{0}, std::size_t{5}, std::size_t{100}}) {
    std::mt19937_64 rng(1);
    Reservoir r(1, cap);
    for (std::uint64_t i = 0; i < 5; ++i) {
      const double v = 10.0 * static_cast<double>(i);
      r.add(&v, 1.0, 100 + i, rng);
    }
    r.finish();
    EXPECT_EQ(firsts(r), (std::vector<double>{0, 10, 20, 30, 40})) << "cap " << cap;
    EXPECT_EQ(r.seen(), 5u);
    EXPECT_EQ(r.first_index(), 100u);
  }
}

TEST(Reservoir, EverySampleIsEquallyLikelyToBeKept) {
  // 20 samples, 5 kept: each is kept with probability 1/4, so over 4000 seeds each index is kept
  // about 1000 times (standard deviation 27). A draw that kept mostly the first samples or mostly
  // the last ones falls far outside 1000 +- 150; the exact draw is pinned by the test above.
  std::vector<int> kept(20, 0);
  for (std::uint64_t seed = 1; seed <= 4000; ++seed) {
    std::mt19937_64 rng(seed);
    Reservoir r(0, 5);
    for (std::uint64_t i = 0; i < 20; ++i) r.add(nullptr, 1.0, i, rng);
    r.finish();
    ASSERT_EQ(r.size(), 5u);
    for (std::size_t i = 0; i < r.size(); ++i) ++kept[r.index(i)];
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_GT(kept[i], 850) << "sample " << i;
    EXPECT_LT(kept[i], 1150) << "sample " << i;
  }
}

}  // namespace
