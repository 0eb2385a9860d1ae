// The gmmsig side of bench/compare_peers.sh. For every benchmark size it writes the generated
// samples and the seeded starting means to a data folder (so the peer runs on exactly the same
// numbers), then times one EM pass of the estimation and the class log-likelihood per sample, and
// prints one line per size:
//   gmmsig <tag> em_pass_seconds <s> score_seconds_per_million <s> em_flops <n> score_flops <n>
//          single_seconds_per_million <s>
// Scoring is timed through the batch entry on one thread (score_seconds_per_million) and through
// the single-sample entry (single_seconds_per_million). em_flops counts the multiplies, adds and
// subtractions one pass must perform, score_flops those of one million sample-component
// evaluations.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "classify/scoring.h"
#include "estimate/estimator_impl.h"
#include "estimate/subcluster_detail.h"
#include "numerics/parallel/thread_pool.h"
#include "numerics/parallel/threads.h"

namespace {

using bench_data::Shape;
using Clock = std::chrono::steady_clock;

constexpr double kCovFloor = 1e-6;
constexpr std::uint64_t kSeed = 20261222;
constexpr double kMinRunSeconds = 0.5;

std::string tag_of(const Shape &shape) {
  return std::to_string(shape.nsamples) + "x" + std::to_string(shape.nbands) + "x" +
         std::to_string(shape.nsubclasses) + (shape.full_covariance ? "-full" : "-diag");
}

bool write_doubles(const std::string &path, const std::vector<double> &values) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(values.data(), sizeof(double), values.size(), f) == values.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Median of three runs, each repeating `work` until it has taken kMinRunSeconds; seconds per call.
template <class Work>
double median_seconds(Work work) {
  std::vector<double> per_call;
  for (int run = 0; run < 3; ++run) {
    long calls = 0;
    const auto t0 = Clock::now();
    double elapsed = 0.0;
    do {
      work();
      ++calls;
      elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (elapsed < kMinRunSeconds);
    per_call.push_back(elapsed / static_cast<double>(calls));
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[1];
}

// Multiplies, adds and subtractions of one EM pass, per sample and subclass. Expectation: the n
// differences, the terms of the quadratic form (two products and an addition each: n^2 of them
// with full covariances, the n diagonal ones with diagonal covariances, whose other terms are
// exact zeros), the scaling by -0.5 and the constant, the offset from the row maximum, the weight,
// the row sum. Maximisation: the count (product and sum), n means of two products and a sum, n
// differences and, per covariance element summed (the upper triangle with full covariances, the
// diagonal otherwise), three products and a sum. exp, log and divisions are not counted.
double em_flops(const Shape &shape) {
  const double n = shape.nbands;
  const double terms = shape.full_covariance ? n * n : n;
  const double expectation = n + 3.0 * terms + 2.0 + 3.0;
  const double elements = shape.full_covariance ? n * (n + 1.0) / 2.0 : n;
  const double maximisation = 2.0 + 3.0 * n + n + 4.0 * elements;
  return (expectation + maximisation) * shape.nsamples * shape.nsubclasses;
}

// Per million sample-component evaluations of the class log-likelihood: n differences, n diagonal
// terms of three products and a subtraction, with full covariances n(n-1)/2 off-diagonal terms of
// two products and a subtraction, and the offset, weight and sum of the mixture.
double score_flops(const Shape &shape) {
  const double n = shape.nbands;
  const double upper = shape.full_covariance ? 3.0 * n * (n - 1.0) / 2.0 : 0.0;
  return (n + 4.0 * n + upper + 3.0) * 1e6;
}

bool run_shape(const Shape &shape, const std::string &dir) {
  const std::string tag = tag_of(shape);
  const std::vector<double> samples =
      bench_data::make_samples(shape.nsamples, shape.nbands, shape.nsubclasses, kSeed);
  SigSet set;
  bench_data::make_class_set(&set, samples, shape.nsamples, shape.nbands, shape.nsubclasses);
  ClassSig *C = &set.classes[0];
  const gmmsig::CovarianceModel &full = gmmsig::covariance_model_of_flag(shape.full_covariance);
  const std::unique_ptr<gmmsig_estimator, void (*)(gmmsig_estimator *)> context(
      gmmsig_estimator_new(), gmmsig_estimator_free);
  // One thread unless GMMSIG_NUM_THREADS asks for others.
  gmmsig_estimator_set_threads(context.get(), std::getenv("GMMSIG_NUM_THREADS") != nullptr
                                                  ? gmmsig_threads(GMMSIG_THREADS_DEFAULT)
                                                  : 1);
  gmmsig::subcluster_detail::seed(*context, C, shape.nbands, kCovFloor, full);

  std::vector<double> means;
  for (int k = 0; k < C->nsubclasses; ++k)
    means.insert(means.end(), C->subsigs[k].means, C->subsigs[k].means + shape.nbands);
  if (!write_doubles(dir + "/" + tag + ".samples.f64", samples) ||
      !write_doubles(dir + "/" + tag + ".means.f64", means)) {
    std::fprintf(stderr, "peer_timing: cannot write the data of %s to %s\n", tag.c_str(),
                 dir.c_str());
    gmmsig_sigset_release(&set);
    return false;
  }

  // A pass as the refinement runs it on a context with the threads of GMMSIG_NUM_THREADS (else 1):
  // the expectation step prepares the next maximisation step's counts and means.
  double sink = 0.0;
  gmmsig_estimator &E = *context;
  sink += gmmsig::subcluster_detail::regroup(E, C, shape.nbands, true);
  auto pass = [&] {
    gmmsig::subcluster_detail::reestimate(E, C, shape.nbands, kCovFloor, full, true);
    sink += gmmsig::subcluster_detail::regroup(E, C, shape.nbands, true);
  };
  pass();  // the first pass touches every page of the data
  const double em_seconds = median_seconds(pass);

  ClassLogLikelihood_init(&set);
  std::vector<double> result(static_cast<std::size_t>(shape.nsamples));
  auto score_batch = [&] {
    ClassLogLikelihood_batch(samples.data(), shape.nsamples, result.data(), &set, 1);
    sink += result[0];
  };
  auto score_single = [&] {
    for (int s = 0; s < shape.nsamples; ++s) {
      ClassLogLikelihood(&samples[static_cast<std::size_t>(s) * shape.nbands], result.data(), &set);
      sink += result[0];
    }
  };
  const double scorings = static_cast<double>(shape.nsamples) * shape.nsubclasses;
  const double batch_per_million = median_seconds(score_batch) / scorings * 1e6;
  const double single_per_million = median_seconds(score_single) / scorings * 1e6;

  std::printf(
      "gmmsig %s em_pass_seconds %.6g score_seconds_per_million %.6g em_flops %.6g "
      "score_flops %.6g single_seconds_per_million %.6g\n",
      tag.c_str(), em_seconds, batch_per_million, em_flops(shape), score_flops(shape),
      single_per_million);
  std::fflush(stdout);
  if (sink == 1.0) std::fputs("", stderr);  // keep the results alive
  gmmsig_sigset_release(&set);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::fprintf(argc < 2 ? stderr : stdout,
                 "usage: peer_timing <data-folder> [tag...]\n"
                 "Writes the benchmark data to <data-folder>, one <tag>.samples.f64 and one\n"
                 "<tag>.means.f64 per size (raw little-endian doubles, row-major), and prints the\n"
                 "gmmsig timings. With tags, only those sizes run. Tags:\n");
    for (const Shape &shape : bench_data::standard_shapes())
      std::fprintf(argc < 2 ? stderr : stdout, "  %s\n", tag_of(shape).c_str());
    return argc < 2 ? 2 : 0;
  }
  const std::string dir = argv[1];
  int status = EXIT_SUCCESS;
  for (const Shape &shape : bench_data::standard_shapes()) {
    bool wanted = argc == 2;
    for (int a = 2; a < argc; ++a) wanted = wanted || tag_of(shape) == argv[a];
    if (wanted && !run_shape(shape, dir)) status = EXIT_FAILURE;
  }
  return status;
}
