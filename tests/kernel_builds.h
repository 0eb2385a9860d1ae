// What the kernel tests share: a bit-for-bit comparison of doubles, and fixtures that run each
// test in several kernel families: KernelFamilies in every family (skipped, with the reason, where
// the processor lacks one), KernelBuilds with the processor's choice and with the portable build.
#ifndef GMMSIG_TESTS_KERNEL_BUILDS_H
#define GMMSIG_TESTS_KERNEL_BUILDS_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "numerics/kernels/processor.h"

namespace gmmsig {
namespace test {

// Identical bits, or both not a number. Which operand's not-a-number an addition passes on is up
// to the compiler (it treats + and * as commutative and may swap their operands), so the sign of
// a not-a-number result is no more fixed for the plain loops than for the kernels; every other
// value must match bit for bit, the sign of zero included.
inline bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Parameter 0: the build the processor check selects; 1: the portable build, forced. Instantiate
// with testing::Values(0, 1) and build_name; the choice is undone after each test.
class KernelBuilds : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { gmmsig::kernels::force_portable(GetParam()); }
  void TearDown() override { gmmsig::kernels::force_portable(0); }
};

inline std::string build_name(const testing::TestParamInfo<int> &info) {
  return info.param ? "portable" : "native";
}

// Parameter: the family (gmmsig::kernels::Isa). Instantiate with
// testing::Range(0, kFamilyCount) and family_name; the cap is lifted after each test.
constexpr int kFamilyCount = gmmsig::kernels::kIsaAvx512 + 1;
class KernelFamilies : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const auto family = static_cast<gmmsig::kernels::Isa>(GetParam());
    if (!gmmsig::kernels::processor_has(family))
      GTEST_SKIP() << "the processor lacks the " << gmmsig::kernels::isa_name(family)
                   << " kernel family";
    gmmsig::kernels::force_isa(GetParam());
  }
  void TearDown() override { gmmsig::kernels::force_isa(-1); }
};

inline std::string family_name(const testing::TestParamInfo<int> &info) {
  return gmmsig::kernels::isa_name(static_cast<gmmsig::kernels::Isa>(info.param));
}

}  // namespace test
}  // namespace gmmsig

#endif  // GMMSIG_TESTS_KERNEL_BUILDS_H
