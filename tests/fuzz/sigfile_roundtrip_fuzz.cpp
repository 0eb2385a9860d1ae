// Fuzz target: read, write, read again and write again. The first write fixes the text (numbers are
// rounded to six digits, unknown words and classes not in use are gone), so the second write must
// give the same bytes, and the second set the same shape as the first. The exact writer's text,
// read back by the host reader, must give every value of the first set bit for bit (a not-a-number
// as one of the same sign), its titles with line breaks as blanks, and the same text again.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sigset/sigfile.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Past this many matrix elements the text runs to many megabytes per input; such inputs are
// covered by the read target, and writing them here would only slow the search down.
constexpr long long kMaxWrittenElements = 1 << 16;

std::string write_text(const SigSet *S) {
  gmmsig::fuzz::OutputText out;
  I_WriteSigSet(out.get(), S);
  return out.text();
}

std::string write_exact(const SigSet *S) {
  gmmsig::fuzz::OutputText out;
  if (gmmsig_write_sigset_exact(out.get(), S) != GMMSIG_OK) std::abort();
  return out.text();
}

bool same_value(double a, double b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_title(const char *original, const char *read) {
  std::string expected = original;
  for (char &c : expected)
    if (c == '\n' || c == '\r') c = ' ';
  return expected == read;
}

// The classes in use of a, in order, against all classes of b.
bool same_exact(const SigSet *a, const SigSet *b) {
  if (a->nbands != b->nbands || !same_title(I_GetSigTitle(a), I_GetSigTitle(b))) return false;
  const int n = a->nbands;
  int used = 0;
  for (int c = 0; c < a->nclasses; ++c) {
    const ClassSig &A = a->classes[c];
    if (A.used == 0) continue;
    if (used >= b->nclasses) return false;
    const ClassSig &B = b->classes[used++];
    if (A.classnum != B.classnum || A.classtype != B.classtype || A.nsubclasses != B.nsubclasses ||
        !same_title(I_GetClassTitle(&A), I_GetClassTitle(&B)))
      return false;
    for (int k = 0; k < A.nsubclasses; ++k) {
      const SubSig &x = A.subsigs[k], &y = B.subsigs[k];
      if (!same_value(x.pi, y.pi)) return false;
      for (int i = 0; i < n; ++i) {
        if (!same_value(x.means[i], y.means[i])) return false;
        for (int j = 0; j < n; ++j)
          if (!same_value(x.covar[i][j], y.covar[i][j])) return false;
      }
    }
  }
  return used == b->nclasses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gmmsig::fuzz::silence_stdout();
  SigSet first;
  {
    gmmsig::fuzz::InputStream in(data, size);
    I_ReadSigSet(in.get(), &first);
  }
  if (gmmsig::fuzz::matrix_elements(&first) > kMaxWrittenElements) {
    gmmsig_sigset_release(&first);
    return 0;
  }
  const std::string text1 = write_text(&first);

  SigSet second;
  {
    gmmsig::fuzz::InputStream in(reinterpret_cast<const uint8_t *>(text1.data()), text1.size());
    I_ReadSigSet(in.get(), &second);
  }
  const std::string text2 = write_text(&second);

  bool same_shape = first.nbands == second.nbands;
  int used = 0;
  for (int c = 0; c < first.nclasses; ++c) {
    if (first.classes[c].used == 0) continue;
    if (used >= second.nclasses || second.classes[used].nsubclasses != first.classes[c].nsubclasses)
      same_shape = false;
    ++used;
  }
  same_shape = same_shape && used == second.nclasses;
  if (text1 != text2 || !same_shape) {
    std::fprintf(stderr, "round trip changed the text\n--- first write\n%s--- second write\n%s",
                 text1.c_str(), text2.c_str());
    std::abort();
  }

  const std::string exact1 = write_exact(&first);
  SigSet third;
  {
    gmmsig::fuzz::InputStream in(reinterpret_cast<const uint8_t *>(exact1.data()), exact1.size());
    if (gmmsig_read_sigset(in.get(), &third, nullptr, nullptr) != GMMSIG_OK) std::abort();
  }
  const std::string exact2 = write_exact(&third);
  if (!same_exact(&first, &third) || exact1 != exact2) {
    std::fprintf(stderr,
                 "exact round trip changed the set\n--- first write\n%s--- second write\n%s",
                 exact1.c_str(), exact2.c_str());
    std::abort();
  }
  gmmsig_sigset_release(&first);
  gmmsig_sigset_release(&second);
  gmmsig_sigset_release(&third);
  return 0;
}
