// The processor check of the kernel layer: which family is in use, the GMMSIG_ISA cap and the
// tests' override. tests/cmake/kernels.cmake runs the environment case again under each value.
#include "numerics/kernels/processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace gmmsig::kernels;

Isa best_of_processor() {
  return processor_has(kIsaAvx512) ? kIsaAvx512 : processor_has(kIsaAvx2) ? kIsaAvx2 : kIsaPortable;
}

TEST(KernelsDispatch, OverrideCapsTheFamilyInUse) {
  const Isa native = isa();
  EXPECT_TRUE(processor_has(kIsaPortable));
  EXPECT_TRUE(processor_has(native));
  EXPECT_STREQ(instruction_set(), isa_name(native));
  for (int cap = kIsaPortable; cap <= kIsaAvx512; cap++) {
    force_isa(cap);
    const Isa expected = cap < native ? static_cast<Isa>(cap) : native;
    EXPECT_EQ(isa(), expected) << cap;
    EXPECT_EQ(use_avx2(), expected >= kIsaAvx2);
  }
  force_portable(1);
  EXPECT_STREQ(instruction_set(), "portable");
  force_portable(0);
  EXPECT_EQ(isa(), native);
  force_isa(-1);
  EXPECT_EQ(isa(), native);
  EXPECT_STREQ(isa_name(kIsaAvx2), "avx2");
  EXPECT_STREQ(isa_name(kIsaAvx512), "avx512");
}

// GMMSIG_ISA lowers the choice to the family it names, never above what the processor has; any
// other value leaves the processor's choice.
TEST(KernelsDispatch, EnvironmentCapsTheChoice) {
  const char *value = std::getenv("GMMSIG_ISA");
  Isa expected = best_of_processor();
  const std::string named = value ? value : "";
  if (named == "portable") expected = kIsaPortable;
  if (named == "avx2" && expected > kIsaAvx2) expected = kIsaAvx2;
  EXPECT_EQ(isa(), expected) << "GMMSIG_ISA=" << named;
}

}  // namespace
