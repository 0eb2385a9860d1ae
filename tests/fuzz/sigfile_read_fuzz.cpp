// Fuzz target: the signature-set reader on arbitrary bytes. Whatever the input, the band count ends
// inside the accepted range and every subclass holds storage for exactly that band count: the last
// element of every vector and matrix is read back (a block of another size shows under
// AddressSanitizer) and the row pointers must step through one contiguous block. The storage the
// set holds is bounded by the input's length: a subclass after the first of its class costs at
// least the 23 bytes of "subclass: endsubclass: ", and none is larger than the band-count limit
// allows, so a 4096-byte input can make the reader hold at most 179 subclasses of 512 bands,
// about 750 MB of mostly untouched zero pages (the fuzzer's limit is 2048 MB). The reader for host
// processes, on the same bytes, builds the same set bit for bit and hands one "get_class\n" per
// class to its callback.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sigset/sigfile.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void count_classes(void *user, const char *text) {
  if (std::strcmp(text, "get_class\n") != 0) std::abort();
  ++*static_cast<int *>(user);
}

bool same_bytes(const void *a, const void *b, size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

bool same_set(const SigSet &a, const SigSet &b) {
  if (a.nbands != b.nbands || a.nclasses != b.nclasses ||
      std::strcmp(I_GetSigTitle(&a), I_GetSigTitle(&b)) != 0)
    return false;
  const size_t n = static_cast<size_t>(a.nbands);
  for (int c = 0; c < a.nclasses; ++c) {
    const ClassSig &A = a.classes[c], &B = b.classes[c];
    if (A.classnum != B.classnum || A.classtype != B.classtype || A.used != B.used ||
        A.nsubclasses != B.nsubclasses ||
        std::strcmp(I_GetClassTitle(&A), I_GetClassTitle(&B)) != 0)
      return false;
    for (int k = 0; k < A.nsubclasses; ++k) {
      const SubSig &x = A.subsigs[k], &y = B.subsigs[k];
      if (!same_bytes(&x.pi, &y.pi, sizeof x.pi) || x.used != y.used ||
          !same_bytes(x.means, y.means, n * sizeof(double)) ||
          (n > 0 && !same_bytes(x.covar[0], y.covar[0], n * n * sizeof(double))))
        return false;
    }
  }
  return true;
}

}  // namespace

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

  SigSet H;
  int classes_started = 0;
  {
    gmmsig::fuzz::InputStream again(data, size);
    if (gmmsig_read_sigset(again.get(), &H, count_classes, &classes_started) != GMMSIG_OK)
      std::abort();
  }
  if (!same_set(S, H) || classes_started != S.nclasses) std::abort();
  gmmsig_sigset_release(&H);
  gmmsig_sigset_release(&S);
  return 0;
}
