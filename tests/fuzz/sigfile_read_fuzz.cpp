// Fuzz target: the signature-set reader on arbitrary bytes. Whatever the input, the band count ends
// inside the accepted range and every subclass holds storage for exactly that band count: the last
// element of every vector and matrix is read back (a block of another size shows under
// AddressSanitizer) and the row pointers must step through one contiguous block. The storage the
// set holds is bounded by the input's length: a subclass after the first of its class costs at
// least the 23 bytes of "subclass: endsubclass: ", and none is larger than the band-count limit
// allows, so a 4096-byte input can make the reader hold at most 179 subclasses of 512 bands,
// about 750 MB of mostly untouched zero pages (the fuzzer's limit is 2048 MB).
#include <cstdint>
#include <cstdlib>

#include "sigset/sigfile.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gmmsig::fuzz::silence_stdout();
  gmmsig::fuzz::InputStream in(data, size);
  SigSet S;
  I_ReadSigSet(in.get(), &S);

  const int n = S.nbands;
  if (n < 0 || n > GMMSIG_MAX_NBANDS) std::abort();
  long long subclasses = 0;
  for (int c = 0; c < S.nclasses; ++c) subclasses += S.classes[c].nsubclasses;
  if (subclasses > static_cast<long long>(size / 23 + 1)) std::abort();
  volatile double sink = 0.0;
  for (int c = 0; c < S.nclasses; ++c) {
    const ClassSig &C = S.classes[c];
    if (C.used != 1 || C.data.samples != nullptr || C.nsubclasses < 0) std::abort();
    for (int k = 0; k < C.nsubclasses; ++k) {
      const SubSig &sub = C.subsigs[k];
      double acc = sub.pi + sub.N + sub.log_const;
      if (n > 0) {
        acc += sub.means[0] + sub.means[n - 1] + sub.covar[0][0] + sub.covar_inv[0][0];
        acc += sub.covar[n - 1][n - 1] + sub.covar_inv[n - 1][n - 1];
        for (int i = 1; i < n; ++i)
          if (sub.covar[i] != sub.covar[i - 1] + n || sub.covar_inv[i] != sub.covar_inv[i - 1] + n)
            std::abort();
      }
      sink = sink + acc;
    }
  }
  (void)sink;
  gmmsig_sigset_release(&S);
  return 0;
}
