// The C++ side of bench/python_bench.py: the same fit and the same prediction that the Python
// package makes, called straight from C++, timed with the same clock, so that the script can
// state what the Python layer adds.
//
//   python_reference fit SAMPLES N D START FLOOR REPEATS
//     SAMPLES: N x D float64 values, row after row (native byte order). Estimates one mixture
//     from START subclasses with the Rissanen choice, full covariances and FLOOR, on one thread;
//     prints the least seconds of REPEATS runs of the estimation call.
//   python_reference predict SIGSET SAMPLES N REPEATS
//     Picks the most probable component (ln weight + log density) of the one-class set in SIGSET
//     for each of the N samples, as GaussianMixture.predict does; prints the least seconds of
//     REPEATS runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "classify/scoring.h"
#include "application/decision/decision.h"
#include "estimate/estimator.h"
#include "sigset/sigfile.h"
#include "sigset/sigset.h"

namespace {

std::vector<double> read_samples(const char *path, long long count) {
  std::vector<double> values(static_cast<std::size_t>(count));
  FILE *fd = std::fopen(path, "rb");
  if (fd == nullptr ||
      std::fread(values.data(), sizeof(double), values.size(), fd) != values.size()) {
    std::fprintf(stderr, "python_reference: cannot read %s\n", path);
    std::exit(2);
  }
  std::fclose(fd);
  return values;
}

// The least of the times: on a shared machine the fastest run is the one least disturbed.
double least(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fit(char **argv) {
  const int n = std::atoi(argv[3]), d = std::atoi(argv[4]), start = std::atoi(argv[5]);
  const double floor = std::atof(argv[6]);
  const int repeats = std::atoi(argv[7]);
  const std::vector<double> x = read_samples(argv[2], static_cast<long long>(n) * d);
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    SigSet S;
    I_InitSigSet(&S);
    I_SigSetNBands(&S, d);
    ClassSig *C = I_NewClassSig(&S);
    for (int k = 0; k < start; ++k) I_NewSubSig(&S, C);
    ClassData *data = I_AllocClassData(&S, C, n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      std::copy_n(&x[static_cast<std::size_t>(i) * d], d, data->samples[i]);
      data->weights[i] = 1.0;
      sum += 1.0;
    }
    data->weight_sum = sum;
    gmmsig_estimator *E = gmmsig_estimator_new();
    gmmsig_estimator_set_threads(E, 1);
    int max_nsubclasses = 0;
    const auto t0 = std::chrono::steady_clock::now();
    gmmsig_estimate_class(E, &S, 0, 0, 1, floor, &max_nsubclasses);
    times.push_back(seconds_since(t0));
    gmmsig_estimator_free(E);
    gmmsig_sigset_release(&S);
  }
  std::printf("%.6f\n", least(times));
  return 0;
}

int predict(char **argv) {
  FILE *fd = std::fopen(argv[2], "r");
  if (fd == nullptr) return 2;
  SigSet S;
  I_InitSigSet(&S);
  gmmsig_read_sigset(fd, &S, nullptr, nullptr);
  std::fclose(fd);
  ClassLogLikelihood_init(&S);
  const int n = std::atoi(argv[4]), repeats = std::atoi(argv[5]);
  const int d = S.nbands;
  const std::vector<double> x = read_samples(argv[3], static_cast<long long>(n) * d);
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    // As the package does it: the most probable component of every sample by the decision
    // module's batch entry, the winners into the call's own result.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> winners(static_cast<std::size_t>(n));
    if (gmmsig_most_probable_components(&S, x.data(), static_cast<std::size_t>(n), nullptr,
                                        winners.data(), nullptr, nullptr, nullptr) != GMMSIG_OK)
      return 1;
    times.push_back(seconds_since(t0));
  }
  std::printf("%.6f\n", least(times));
  gmmsig_sigset_release(&S);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 8 && std::string(argv[1]) == "fit") return fit(argv);
  if (argc == 6 && std::string(argv[1]) == "predict") return predict(argv);
  std::fprintf(stderr,
               "usage: python_reference fit SAMPLES N D START FLOOR REPEATS\n"
               "       python_reference predict SIGSET SAMPLES N REPEATS\n");
  return 2;
}
