// Fuzz target: the estimation and the class likelihood on arbitrary small data sets, where
// constant bands, duplicated samples, zero weights, too few samples and magnitudes from 1e-300 to
// 1e300 are the rule rather than the exception. Every call must end (the fuzzer's time limit turns
// a loop that never ends into a finding), give one of its documented results, keep the documented
// data bound and count limits, and never touch storage out of bounds; the model it leaves is then
// prepared and scored on every sample.
//
// Bytes: band count (1 to 4), starting subclasses (0 to 7), options (covariance kind, fixed order
// 0 to 3, floor), scale (a power of 10^10), then per sample one weight byte and one signed byte per
// band, so values repeat often and whole bands are constant.
#include <fcntl.h>   // open
#include <unistd.h>  // dup, dup2, close

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "classify/scoring.h"
#include "estimate/subcluster.h"

namespace {

// The estimation's messages and the preparation's warnings go to standard error, which the fuzzer
// needs for its own reports: they are sent to /dev/null during the calls only.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null < 0 || dup2(null, 2) < 0) std::abort();
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  int saved_ = -1;
};

constexpr double kFloors[] = {0.0, 1e-6, 0.5, 100.0};
constexpr int kMaxSamples = 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const int nbands = 1 + data[0] % 4;
  const int nsub = data[1] % 8;
  const int full = data[2] & 1;
  const int desired = (data[2] >> 1) % 4;
  const double cov_floor = kFloors[(data[2] >> 3) % 4];
  const double scale = std::pow(10.0, 10.0 * (static_cast<int>(data[3] % 61) - 30));
  const size_t stride = 1 + static_cast<size_t>(nbands);
  const int n = static_cast<int>(std::min<size_t>((size - 4) / stride, kMaxSamples));
  if (n < 1) return 0;

  SigSet S;
  I_InitSigSet(&S);
  I_SigSetNBands(&S, nbands);
  ClassSig *C = I_NewClassSig(&S);
  for (int k = 0; k < nsub; ++k) I_NewSubSig(&S, C);
  ClassData *D = I_AllocClassData(&S, C, n);
  double weight_sum = 0.0;
  for (int s = 0; s < n; ++s) {
    const uint8_t *row = data + 4 + static_cast<size_t>(s) * stride;
    D->weights[s] = row[0] % 4;
    weight_sum += D->weights[s];
    for (int b = 0; b < nbands; ++b) D->samples[s][b] = static_cast<int8_t>(row[1 + b]) * scale;
  }
  D->weight_sum = weight_sum;
  std::vector<std::vector<double>> samples(n);
  for (int s = 0; s < n; ++s) samples[s].assign(D->samples[s], D->samples[s] + nbands);

  int bound = -12345;
  int result;
  {
    QuietStderr quiet;
    result = subcluster(&S, 0, desired, full, cov_floor, &bound);
  }
  C = &S.classes[0];
  if (result == SUBCLUSTER_REJECTED) {
    // Only weights that sum to 0 are refused here; nothing may have changed.
    if (weight_sum > 0 || C->nsubclasses != nsub || bound != -12345) std::abort();
  } else {
    const int per_subclass =
        full ? (nbands + 1) + static_cast<int>((nbands + 1) * 0.5 * nbands) : 2 * nbands + 1;
    const int expected_bound = (nbands * n + 1) / per_subclass - 1;
    const int cap = expected_bound / 2 > 0 ? expected_bound / 2 : 0;
    if ((result != 0 && result != -2) || bound != expected_bound ||
        (result == -2) != (nsub > cap) || C->nsubclasses > (nsub < cap ? nsub : cap) ||
        (nsub > 0 && cap > 0 && C->nsubclasses < 1) ||
        (desired > 0 && desired <= (nsub < cap ? nsub : cap) && C->nsubclasses != desired))
      std::abort();
  }
  I_DeallocClassData(&S, C);

  {
    QuietStderr quiet;
    ClassLogLikelihood_init(&S);
  }
  std::vector<double> scores(S.nclasses);
  for (const auto &x : samples) ClassLogLikelihood(x.data(), scores.data(), &S);
  I_DeallocSigSet(&S);
  return 0;
}
