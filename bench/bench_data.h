// Deterministic benchmark data: weighted samples drawn from a known Gaussian mixture, and the
// signature sets the benchmarks and the peer comparison run on. The same seed gives the same
// numbers on every machine, so both sides of a comparison see identical data.
#ifndef GMMSIG_BENCH_BENCH_DATA_H
#define GMMSIG_BENCH_BENCH_DATA_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sigset/sigset.h"

namespace benchmark {
class State;
}

namespace bench_data {

// One benchmark size: samples, bands and subclasses of the estimation, and the covariance kind.
struct Shape {
  int nsamples;
  int nbands;
  int nsubclasses;
  bool full_covariance;
  std::string name() const;  // "100000x8x10 full"
};

// The sizes that the benchmarks and the peer comparison measure.
const std::vector<Shape> &standard_shapes();

// nsamples x nbands values, row-major, drawn from a mixture of `ncomponents` Gaussians with random
// means and random full covariances; fixed by `seed`.
std::vector<double> make_samples(int nsamples, int nbands, int ncomponents, std::uint64_t seed);

// A set with nbands bands and one class holding `nsubclasses` fresh subclasses and the given
// samples (unit weights, weight_sum = nsamples). Release it with gmmsig_sigset_release.
void make_class_set(SigSet *S, const std::vector<double> &samples, int nsamples, int nbands,
                    int nsubclasses);

// Times whole estimations of one class: each iteration builds a fresh set with make_class_set
// (these samples of the shape, `nsubclasses` starting subclasses), calls `estimate` on it with the
// shape's covariance kind (1 full, 0 diagonal) and releases it; only `estimate` is timed. The
// counter "final_subclasses" holds the order the last estimation ended with.
void time_estimations(
    benchmark::State &state, const std::vector<double> &samples, const Shape &shape,
    int nsubclasses,
    const std::function<int(SigSet *S, int full_covariance, int *max_nsubclasses)> &estimate);

// A random symmetric positive definite n x n matrix (row-major), fixed by `seed`.
std::vector<double> make_spd_matrix(int n, std::uint64_t seed);

}  // namespace bench_data

#endif  // GMMSIG_BENCH_BENCH_DATA_H
