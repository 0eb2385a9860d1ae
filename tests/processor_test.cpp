// The processor check of the kernel layer: which instruction set is in use, and its override.
#include "numerics/kernels/processor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KernelsDispatch, NamesTheInstructionSetInUse) {
  const std::string native = gmmsig::kernels::instruction_set();
  EXPECT_TRUE(native == "avx2" || native == "sse2") << native;
  gmmsig::kernels::force_portable(1);
  EXPECT_STREQ(gmmsig::kernels::instruction_set(), "sse2");
  gmmsig::kernels::force_portable(0);
  EXPECT_EQ(gmmsig::kernels::instruction_set(), native);
  EXPECT_EQ(gmmsig::kernels::instruction_set(), native);
}

}  // namespace
