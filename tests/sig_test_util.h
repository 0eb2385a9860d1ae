// Helpers of the signature-set tests: a set built from a list of classes of subclasses, and text
// in and out of the reader and the writer.
#ifndef GMMSIG_TESTS_SIG_TEST_UTIL_H
#define GMMSIG_TESTS_SIG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sigset/sigfile.h"
#include "sigset/sigset.h"

namespace gmmsig {
namespace test {

// One subclass of a test set: weight, means and covariance (nbands x nbands, row by row).
struct Sub {
  double pi;
  std::vector<double> means;
  std::vector<double> covar;
};

// A set of nbands bands holding the given classes of subclasses, released with the object. Class c
// gets class number 10 * (c + 1) and, when given, titles[c]; the set is not prepared for scoring.
class Set {
 public:
  Set(int nbands, const std::vector<std::vector<Sub>> &classes,
      const std::vector<std::string> &titles = {}) {
    I_InitSigSet(&s);
    I_SigSetNBands(&s, nbands);
    for (std::size_t c = 0; c < classes.size(); ++c) {
      ClassSig *cls = I_NewClassSig(&s);
      cls->classnum = 10 * static_cast<long>(c + 1);
      if (c < titles.size()) I_SetClassTitle(cls, titles[c].c_str());
      for (const Sub &d : classes[c]) {
        SubSig *k = I_NewSubSig(&s, &s.classes[c]);
        k->pi = d.pi;
        for (int i = 0; i < nbands; i++) {
          k->means[i] = d.means[static_cast<std::size_t>(i)];
          for (int j = 0; j < nbands; j++)
            k->covar[i][j] = d.covar[static_cast<std::size_t>(i * nbands + j)];
        }
      }
    }
  }
  ~Set() { gmmsig_sigset_release(&s); }
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;

  SubSig &sub(int c, int k) { return s.classes[c].subsigs[k]; }

  SigSet s;
};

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
