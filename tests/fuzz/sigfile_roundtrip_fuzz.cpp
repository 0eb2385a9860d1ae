// Fuzz target: read, write, read again and write again. The first write fixes the text (numbers are
// rounded to six digits, unknown words and classes not in use are gone), so the second write must
// give the same bytes, and the second set the same shape as the first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    if (used >= second.nclasses ||
        second.classes[used].nsubclasses != first.classes[c].nsubclasses)
      same_shape = false;
    ++used;
  }
  same_shape = same_shape && used == second.nclasses;
  if (text1 != text2 || !same_shape) {
    std::fprintf(stderr, "round trip changed the text\n--- first write\n%s--- second write\n%s",
                 text1.c_str(), text2.c_str());
    std::abort();
  }
  gmmsig_sigset_release(&first);
  gmmsig_sigset_release(&second);
  return 0;
}
