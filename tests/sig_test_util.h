// Helpers of the signature-set tests: text in and out of the reader and the writer.
#ifndef GMMSIG_TESTS_SIG_TEST_UTIL_H
#define GMMSIG_TESTS_SIG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sigset/sigfile.h"

namespace gmmsig {
namespace test {

// What write(stream) writes to a memory stream.
template <typename Write>
std::string memory_text(Write write) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buffer, &size);
  write(f);
  std::fclose(f);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// The writer's text for S.
inline std::string write_text(const SigSet *S) {
  return memory_text([S](FILE *f) { I_WriteSigSet(f, S); });
}

// The exact writer's text for S.
inline std::string exact_text(const SigSet *S) {
  return memory_text([S](FILE *f) { EXPECT_EQ(gmmsig_write_sigset_exact(f, S), GMMSIG_OK); });
}

// Reads text into S; *out receives what the reader printed on standard output.
inline void read_text(const std::string &text, SigSet *S, std::string *out = nullptr) {
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  I_ReadSigSet(f, S);
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = printed;
  std::fclose(f);
}

}  // namespace test
}  // namespace gmmsig

#endif  // GMMSIG_TESTS_SIG_TEST_UTIL_H
