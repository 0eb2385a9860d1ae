// The EM kernels' driver: chooses the build for this processor (AVX2 or portable SSE2, same
// results), sizes the context's workspaces on the calling thread, and splits the work among the
// context's threads: samples for the expectation step, accumulators for the maximisation step.
#include "estimate/em_kernels.h"

#include <atomic>
#include <cstring>  // std::memset, std::memcpy
#include <vector>

#include "estimate/em_kernels_impl.h"
#include "estimate/estimator_impl.h"
#include "numerics/elementary/elementary.h"
#include "numerics/kernels/processor.h"
#include "numerics/parallel/thread_pool.h"

namespace gmmsig {
namespace em_kernels {
namespace {

using subcluster_detail::WorkerScratch;

// Samples of one expectation call on the calling thread: the addends of L wait in a buffer this
// long before they are added in order.
constexpr int kChunk = 1024;

// Bytes of samples and memberships the threads of the maximisation step walk between two
// barriers: small enough to stay in the shared last-level cache while every thread reads it, large
// enough that the barriers cost little.
constexpr std::size_t kWalkBytes = 8 * 1024 * 1024;

// Samples per block of the shared walk.
std::size_t walk_block(int nbands, int nsubclasses) {
  const std::size_t row = sizeof(double) * static_cast<std::size_t>(nbands + nsubclasses + 1);
  std::size_t block = kWalkBytes / row;
  if (block < 64) block = 64;
  return block;
}

// Samples a thread of the expectation step takes at a time: a multiple of kBlock, about an
// eighth of a thread's share, from 256 to 1024 samples. Longer chunks hand the sums that follow
// them from thread to thread less often; shorter ones leave more to take from a slow thread.
int thread_chunk(int nsamples, int workers) {
  int chunk = nsamples / (8 * workers);
  chunk -= chunk % kBlock;
  if (chunk < 16 * kBlock) chunk = 16 * kBlock;
  if (chunk > 64 * kBlock) chunk = 64 * kBlock;
  return chunk;
}

// Counts and mean sums (vectors of four) each thread of a prepared expectation step takes at
// least: below that, reading every sample costs a thread more than its sums.
constexpr int kMinSumElements = 8;

// Most workers one step uses (their scratch lists live on the stack).
constexpr int kMaxWorkers = GMMSIG_MAX_STEP_THREADS;

// True when every entry of the n x n matrix off its diagonal is zero, of either sign.
bool off_diagonal_zero(double *const *A, int n) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      if (i != j && A[i][j] != 0) return false;
  return true;
}

// The build for this processor.
const Entries &build() {
  switch (kernels::isa()) {
    case kernels::kIsaAvx512: return avx512::entries;
    case kernels::kIsaAvx2: return avx2::entries;
    default: return sse2::entries;
  }
}

ExpectationScratch expectation_scratch(WorkerScratch &w, int nsubclasses, int nbands) {
  ExpectationScratch s;
  s.block = w.block.reserve(expectation_block_doubles(nbands));
  s.diffs = w.diffs.reserve(expectation_block_doubles(nbands));
  s.values = w.values.reserve(expectation_values_doubles(nsubclasses));
  return s;
}

// Shares the elements of the runs out among the workers in their order, about equally, cutting
// a run where a worker's share ends: worker w takes E.pieces[E.piece_start[w] ..
// E.piece_start[w + 1]), with `width` zeroed accumulators per element of its own.
void share_out(gmmsig_estimator &E, const std::vector<SumRun> &runs, int workers,
               std::size_t width) {
  std::vector<SumPiece> &pieces = E.pieces;
  std::vector<int> &start = E.piece_start;
  pieces.clear();
  start.assign(static_cast<std::size_t>(workers) + 1, 0);
  std::size_t total = 0;
  for (const SumRun &run : runs) total += static_cast<std::size_t>(run.end - run.begin);
  const std::size_t W = static_cast<std::size_t>(workers);
  std::size_t pos = 0;
  std::size_t w = 0;
  for (const SumRun &run : runs) {
    int cur = run.begin;
    while (cur < run.end) {
      while (w + 1 < W && pos >= total * (w + 1) / W) start[++w] = static_cast<int>(pieces.size());
      const std::size_t room = w + 1 < W ? total * (w + 1) / W - pos : total - pos;
      const int take =
          static_cast<std::size_t>(run.end - cur) < room ? run.end - cur : static_cast<int>(room);
      pieces.push_back(SumPiece{run.k, run.g, cur, cur + take, run.means, nullptr});
      cur += take;
      pos += static_cast<std::size_t>(take);
    }
  }
  while (w < W) start[++w] = static_cast<int>(pieces.size());
  for (std::size_t v = 0; v < W; v++) {
    std::size_t size = 0;
    for (int u = start[v]; u < start[v + 1]; u++)
      size += width * static_cast<std::size_t>(pieces[u].end - pieces[u].begin);
    double *sums = E.workers[v]->sums.reserve(size);
    std::memset(sums, 0, sizeof(double) * size);
    for (int u = start[v]; u < start[v + 1]; u++) {
      pieces[u].sums = sums;
      sums += width * static_cast<std::size_t>(pieces[u].end - pieces[u].begin);
    }
  }
}

// The runs of the counts (four subclasses to a vector) and mean sums (four bands to a vector).
void count_mean_runs(std::vector<SumRun> &runs, int ns, int nc) {
  runs.clear();
  for (int g = 0; g < (ns + 3) / 4; g++) runs.push_back(SumRun{-1, g, 0, 1, nullptr});
  for (int k = 0; k < ns; k++) runs.push_back(SumRun{k, 0, 0, nc, nullptr});
}

// Counts and mean sums from the pieces of count_mean_runs (in E.pieces) into E.counts and
// E.mean_sums (np doubles per subclass); returns the counts.
double *gather_count_mean_sums(gmmsig_estimator &E, int ns, int np) {
  double *N = E.counts.reserve(static_cast<std::size_t>(ns));
  double *mean_sums = E.mean_sums.reserve(static_cast<std::size_t>(np) * ns);
  for (const SumPiece &piece : E.pieces) {
    if (piece.k < 0) {
      for (int l = 0; l < 4 && 4 * piece.g + l < ns; l++) N[4 * piece.g + l] = piece.sums[l];
      continue;
    }
    std::memcpy(mean_sums + static_cast<std::size_t>(np) * piece.k + 4 * piece.begin, piece.sums,
                sizeof(double) * 4 * static_cast<std::size_t>(piece.end - piece.begin));
  }
  return N;
}

// The sums of one piece into out (covariance_sums_per_subclass doubles per subclass). Subclasses
// whose count is 0 are left alone.
void store_piece(int ns, int n, const SumPiece &piece, CovarianceLayout layout,
                 const double *counts, double *out) {
  const double *a = piece.sums;
  if (layout == kAcross) {
    const std::size_t m = covariance_sums_per_subclass(CovarianceSums::kUpperTriangle, n);
    const int i = piece.g;
    for (int l = 0; l < 4 && 4 * piece.k + l < ns; l++) {
      const int k = 4 * piece.k + l;
      if (counts[k] == 0) continue;
      double *sums = out + m * static_cast<std::size_t>(k);
      for (int j = piece.begin; j < piece.end; j++)
        sums[covariance_sum_index(CovarianceSums::kUpperTriangle, n, i, j)] =
            a[4 * (j - piece.begin) + l];
    }
    return;
  }
  if (layout == kDiagonal) {
    double *sums = out + static_cast<std::size_t>(n) * piece.k;
    for (int i = 4 * piece.begin; i < 4 * piece.end && i < n; i++) sums[i] = a[i - 4 * piece.begin];
    return;
  }
  const std::size_t m = covariance_sums_per_subclass(CovarianceSums::kUpperTriangle, n);
  double *sums = out + m * static_cast<std::size_t>(piece.k);
  const int g = piece.g;
  for (int r = 0; r < 4 && 4 * g + r < n; r++) {
    const int i = 4 * g + r;
    const int j0 = 4 * piece.begin > i ? 4 * piece.begin : i;
    const int j1 = 4 * piece.end < n ? 4 * piece.end : n;
    for (int j = j0; j < j1; j++)
      sums[covariance_sum_index(CovarianceSums::kUpperTriangle, n, i, j)] =
          a[(j / 4 - piece.begin) * 16 + r * 4 + j % 4];
  }
}

// Counts and mean sums from E.counts and E.mean_sums (np doubles per subclass) into the caller's
// arrays (nbands doubles per subclass).
void copy_count_mean_sums(const double *N, const double *padded, int ns, int n, std::size_t np,
                          double *counts, double *mean_sums) {
  for (int k = 0; k < ns; k++) {
    counts[k] = N[k];
    std::memcpy(mean_sums + static_cast<std::size_t>(n) * k, padded + np * k,
                sizeof(double) * static_cast<std::size_t>(n));
  }
}

}  // namespace

size_t expectation_block_doubles(int nbands) {
  return static_cast<size_t>(nbands > 0 ? nbands : 0) * kBlock;
}

size_t expectation_values_doubles(int nsubclasses) {
  return static_cast<size_t>(nsubclasses > 0 ? nsubclasses : 0) * kBlock;
}

size_t covariance_diffs_doubles(int nsubclasses, int nbands) {
  const size_t ns = nsubclasses > 0 ? static_cast<size_t>(nsubclasses) : 0;
  const size_t n = nbands > 0 ? static_cast<size_t>(nbands) : 0;
  const size_t padded = (n + 3) & ~size_t{3};
  // Sweeps: a padded copy of the means per subclass and one of differences; four subclasses
  // side by side: their means band by band and two samples' differences.
  const size_t sweep = (ns + 1) * (padded + 4);
  const size_t across = (((ns + 3) & ~size_t{3}) + 8) * n;
  // Eight lanes: the means of a sweep's units (a band of eight doubles side by side, or a padded
  // row), the row differences of a run of samples.
  const size_t units = ns < kWideSweepUnits ? ns : size_t{kWideSweepUnits};
  const size_t wide = units * 8 * (n <= kWideAcrossBands ? n : (n + 7) / 8) + 8 * kWideRunSamples;
  const size_t four = sweep > across ? sweep : across;
  return four > wide ? four : wide;
}

size_t covariance_sums_doubles(int nbands) {
  const size_t n = nbands > 0 ? static_cast<size_t>(nbands) : 0;
  // A sweep holds at most kSweepVectors vectors, or one row group of at most n / 4 + 1 columns.
  const size_t group = 4 * 4 * ((n + 3) / 4);
  const size_t sweep = 4 * static_cast<size_t>(kSweepVectors);
  // Eight lanes: kWideSweepVectors, or one row group of at most n / 8 + 1 columns.
  const size_t wide_group = 8 * 8 * ((n + 7) / 8);
  const size_t wide_sweep = 8 * static_cast<size_t>(kWideSweepVectors);
  const size_t four = sweep > group ? sweep : group;
  const size_t wide = wide_sweep > wide_group ? wide_sweep : wide_group;
  return four > wide ? four : wide;
}

double expectation_step(gmmsig_estimator &E, ClassSig *C, int nbands, bool prepare) {
  const int ns = C->nsubclasses;
  const int nsamp = C->data.nsamples;
  double L = 0;
  // The memberships change: sums and copies of earlier ones no longer hold.
  E.prepared_for = nullptr;
  E.grouped_for = nullptr;
  if (ns == 0) {
    // No subclass: the row sum is 0 and every sample adds log(0) + 0; no membership changes.
    for (int s = 0; s < nsamp; s++) L = L + (gmmsig_log(0.0) + 0.0);
    return L;
  }
  // Weights, and whether each inverse covariance is diagonal, once per call.
  double *pi = E.pi.reserve(static_cast<std::size_t>(ns));
  double *diagonal = E.diagonal.reserve(static_cast<std::size_t>(ns));
  for (int k = 0; k < ns; k++) {
    pi[k] = C->subsigs[k].pi;
    diagonal[k] = off_diagonal_zero(C->subsigs[k].covar_inv, nbands) ? 1.0 : 0.0;
  }
  const Entries &code = build();
  ThreadPool &pool = subcluster_detail::pool_of(E);
  const int threads = subcluster_detail::threads_for(
      E, pool, static_cast<double>(nsamp) * ns * (static_cast<double>(nbands) * nbands + 8));
  if (threads == 1) {
    const ExpectationScratch scratch = expectation_scratch(*E.workers[0], ns, nbands);
    double *terms = E.workers[0]->terms.reserve(kChunk);
    // With prepare, the counts and mean sums of the maximisation step to come, each one sum in
    // sample order, take every chunk's memberships while they are still in the cache.
    const std::size_t np = 4 * static_cast<std::size_t>((nbands + 3) / 4);
    double *N = nullptr, *sums = nullptr;
    if (prepare) {
      N = E.counts.reserve(static_cast<std::size_t>(ns));
      sums = E.mean_sums.reserve(np * static_cast<std::size_t>(ns));
      std::memset(N, 0, sizeof(double) * static_cast<std::size_t>(ns));
      std::memset(sums, 0, sizeof(double) * np * static_cast<std::size_t>(ns));
    }
    for (int s0 = 0; s0 < nsamp; s0 += kChunk) {
      const int s1 = nsamp - s0 < kChunk ? nsamp : s0 + kChunk;
      code.expectation(C, nbands, pi, diagonal, s0, s1, terms, scratch);
      // Samples in order: L is one sum over the samples.
      for (int s = s0; s < s1; s++) L = L + terms[s - s0];
      if (prepare) code.count_mean_sums(C, nbands, s0, s1, N, sums);
    }
    if (prepare) {
      E.prepared_for = C;
      E.prepared_nsubclasses = ns;
      E.prepared_nsamples = nsamp;
      E.prepared_nbands = nbands;
      E.prepared_in_pieces = false;
    }
    return L;
  }
  // The chunks of samples are shared as ChunkRun shares them (the same chunks to the same thread
  // from pass to pass, the last ones of a slow thread to the others). Every sample's addend of L
  // is kept, and L, like each set of the sums below, is one sum that follows the chunks in sample
  // order: whichever thread finds the next chunk done adds it, so no thread waits for another's.
  double *terms = E.terms.reserve(static_cast<std::size_t>(nsamp));
  ExpectationScratch scratch[kMaxWorkers];
  const int workers = threads;
  for (int w = 0; w < workers; w++) scratch[w] = expectation_scratch(*E.workers[w], ns, nbands);
  const int chunk = thread_chunk(nsamp, workers);
  const int nchunks = (nsamp + chunk - 1) / chunk;
  // With prepare, the threads also sum the counts and means of the maximisation step to come,
  // in sets of pieces that follow the chunks as L does, and copy the memberships of their chunks
  // into planes of four subclasses for its covariance sums.
  const int nc = (nbands + 3) / 4;
  double *grouped = nullptr;
  // The counts and means are light work beside reading every sample, so they go to as few
  // sets as give each about kMinSumElements of them.
  int sum_sets = 0;
  if (prepare) {
    count_mean_runs(E.runs, ns, nc);
    const int elements = (ns + 3) / 4 + ns * nc;
    sum_sets = (elements + kMinSumElements - 1) / kMinSumElements;
    if (sum_sets > workers) sum_sets = workers;
    share_out(E, E.runs, sum_sets, 4);
    grouped = E.grouped_memberships.reserve(4 * static_cast<std::size_t>((ns + 3) / 4) *
                                            static_cast<std::size_t>(nsamp));
  }
  const std::vector<SumPiece> &pieces = E.pieces;
  const std::vector<int> &start = E.piece_start;
  // Follower 0 is L, follower 1 + v the pieces of sum set v.
  ChunkRun &chunks = E.chunks;
  chunks.reset(nchunks, workers, 1 + sum_sets);
  auto add = [&](int f, int c) {
    const int begin = c * chunk;
    const int end = begin + chunk < nsamp ? begin + chunk : nsamp;
    if (f == 0) {
      for (int s = begin; s < end; s++) L = L + terms[s];
      return;
    }
    const int v = f - 1;
    code.piece_count_mean_sums(C, nbands, grouped, pieces.data() + start[v],
                               start[v + 1] - start[v], begin, end);
  };
  pool.run([&](int w) {
    if (w >= workers) return;
    for (int c = chunks.take(w); c >= 0; c = chunks.take(w)) {
      const int begin = c * chunk;
      const int end = begin + chunk < nsamp ? begin + chunk : nsamp;
      code.expectation(C, nbands, pi, diagonal, begin, end, terms + begin, scratch[w]);
      if (prepare) code.group_memberships(C, begin, end, grouped);
      chunks.finish(c, w, add);
    }
  });
  if (prepare) {
    E.prepared_for = C;
    E.prepared_nsubclasses = ns;
    E.prepared_nsamples = nsamp;
    E.prepared_nbands = nbands;
    E.prepared_in_pieces = true;
    E.grouped_for = C->data.membership;
    E.grouped_nsubclasses = ns;
    E.grouped_nsamples = nsamp;
  }
  return L;
}

void count_mean_sums(gmmsig_estimator &E, ClassSig *C, int nbands, bool prepared, double *counts,
                     double *mean_sums) {
  const int ns = C->nsubclasses;
  const int nsamp = C->data.nsamples;
  const int n = nbands;
  const int nc = (n + 3) / 4;
  const int np = 4 * nc;
  // The sums the expectation step formed for this very class: in the pieces of its threads, or
  // in E.counts and E.mean_sums on one thread.
  const bool use_prepared = prepared && E.prepared_for == C && E.prepared_nsubclasses == ns &&
                            E.prepared_nsamples == nsamp && E.prepared_nbands == n;
  E.prepared_for = nullptr;
  if (use_prepared) {
    const double *N = E.prepared_in_pieces ? gather_count_mean_sums(E, ns, np) : E.counts.data();
    copy_count_mean_sums(N, E.mean_sums.data(), ns, n, static_cast<std::size_t>(np), counts,
                         mean_sums);
    return;
  }
  ThreadPool &pool = subcluster_detail::pool_of(E);
  const double per_sample = static_cast<double>(ns) * (n + 1.0);
  const int workers =
      ns > 0 && n > 0 ? subcluster_detail::threads_for(E, pool, nsamp * per_sample) : 1;
  const Entries &code = build();
  if (workers == 1) {
    double *N = E.counts.reserve(static_cast<std::size_t>(ns));
    double *sums = E.mean_sums.reserve(static_cast<std::size_t>(np) * ns);
    std::memset(N, 0, sizeof(double) * static_cast<std::size_t>(ns));
    std::memset(sums, 0, sizeof(double) * static_cast<std::size_t>(np) * ns);
    code.count_mean_sums(C, n, 0, nsamp, N, sums);
    copy_count_mean_sums(N, sums, ns, n, static_cast<std::size_t>(np), counts, mean_sums);
    return;
  }
  // The accumulators shared out among the threads, which walk the samples in shared blocks and
  // also copy the memberships by groups of four subclasses (see em_kernels_impl.h) for the
  // covariance sums to come, each its share of every block.
  const int groups = (ns + 3) / 4;
  double *grouped = E.grouped_memberships.reserve(4 * static_cast<std::size_t>(groups) *
                                                  static_cast<std::size_t>(nsamp));
  count_mean_runs(E.runs, ns, nc);
  share_out(E, E.runs, workers, 4);
  const std::vector<SumPiece> &pieces = E.pieces;
  const std::vector<int> &start = E.piece_start;
  for_each_shared_block(pool, static_cast<std::size_t>(nsamp), walk_block(n, ns),
                        [&](int w, std::size_t begin, std::size_t end) {
                          if (w >= workers) return;
                          if (start[w] < start[w + 1])
                            code.piece_count_mean_sums(
                                C, n, nullptr, pieces.data() + start[w], start[w + 1] - start[w],
                                static_cast<int>(begin), static_cast<int>(end));
                          std::size_t s0, s1;
                          share_of(end - begin, workers, w, &s0, &s1);
                          code.group_memberships(C, static_cast<int>(begin + s0),
                                                 static_cast<int>(begin + s1), grouped);
                        });
  E.grouped_for = C->data.membership;
  E.grouped_nsubclasses = ns;
  E.grouped_nsamples = nsamp;
  const double *N = gather_count_mean_sums(E, ns, np);
  copy_count_mean_sums(N, E.mean_sums.data(), ns, n, static_cast<std::size_t>(np), counts,
                       mean_sums);
}

void covariance_sums(gmmsig_estimator &E, ClassSig *C, int nbands, CovarianceSums kind,
                     const double *counts, double *out) {
  const int ns = C->nsubclasses;
  const int nsamp = C->data.nsamples;
  const int n = nbands;
  const std::size_t m = covariance_sums_per_subclass(kind, n);
  std::memset(out, 0, sizeof(double) * m * static_cast<std::size_t>(ns > 0 ? ns : 0));
  ThreadPool &pool = subcluster_detail::pool_of(E);
  const double per_sample =
      static_cast<double>(ns) * (kind == CovarianceSums::kUpperTriangle ? 0.5 * n * n : 1.0 * n);
  const int workers =
      ns > 0 && n > 0 ? subcluster_detail::threads_for(E, pool, nsamp * per_sample) : 1;
  const Entries &code = build();
  if (workers == 1) {
    WorkerScratch &w = *E.workers[0];
    CovarianceScratch scratch;
    scratch.diffs = w.diffs.reserve(covariance_diffs_doubles(ns, n));
    scratch.sums = w.sums.reserve(covariance_sums_doubles(n));
    code.covariance_sums(C, n, counts, kind, out, scratch);
    return;
  }
  const int nc = (n + 3) / 4;
  const int np = 4 * nc;
  const int groups = (ns + 3) / 4;
  const std::size_t block = walk_block(n, ns);
  // The threads read the memberships by groups of four subclasses: copied by the step that
  // summed the counts, or now.
  double *grouped = E.grouped_memberships.data();
  if (E.grouped_for != C->data.membership || E.grouped_nsubclasses != ns ||
      E.grouped_nsamples != nsamp) {
    grouped = E.grouped_memberships.reserve(4 * static_cast<std::size_t>(groups) *
                                            static_cast<std::size_t>(nsamp));
    for_each_shared_block(pool, static_cast<std::size_t>(nsamp), block,
                          [&](int w, std::size_t begin, std::size_t end) {
                            if (w >= workers) return;
                            std::size_t s0, s1;
                            share_of(end - begin, workers, w, &s0, &s1);
                            code.group_memberships(C, static_cast<int>(begin + s0),
                                                   static_cast<int>(begin + s1), grouped);
                          });
    E.grouped_for = C->data.membership;
    E.grouped_nsubclasses = ns;
    E.grouped_nsamples = nsamp;
  }

  // Subclasses side by side where the one-thread step would put them so, rows of each subclass's
  // triangle otherwise (the layout changes no sum).
  long nonempty = 0;
  for (int k = 0; k < ns; k++) nonempty += counts[k] != 0;
  const long pairs = static_cast<long>(n) * (n + 1) / 2;
  const long row_vectors = 4L * nc * (nc + 1) / 2;
  const CovarianceLayout layout =
      kind == CovarianceSums::kDiagonal                                             ? kDiagonal
      : pairs * groups <= kSweepVectors && pairs * groups <= nonempty * row_vectors ? kAcross
                                                                                    : kRowGroup;
  std::vector<SumRun> &runs = E.runs;
  runs.clear();
  if (layout == kAcross) {
    double *means = E.padded_means.reserve(4 * static_cast<std::size_t>(n) * groups);
    for (int G = 0; G < groups; G++) {
      double *mu = means + 4 * static_cast<std::size_t>(n) * G;
      for (int i = 0; i < n; i++)
        for (int l = 0; l < 4; l++)
          mu[4 * i + l] = 4 * G + l < ns ? C->subsigs[4 * G + l].means[i] : 0.0;
      bool any = false;
      for (int l = 0; l < 4 && 4 * G + l < ns; l++) any = any || counts[4 * G + l] != 0;
      if (any)
        for (int i = 0; i < n; i++) runs.push_back(SumRun{G, i, i, n, mu});
    }
  } else {
    double *means = E.padded_means.reserve(static_cast<std::size_t>(np) * ns);
    for (int k = 0; k < ns; k++) {
      double *mu = means + static_cast<std::size_t>(np) * k;
      std::memset(mu, 0, sizeof(double) * static_cast<std::size_t>(np));
      std::memcpy(mu, C->subsigs[k].means, sizeof(double) * n);
      if (counts[k] == 0) continue;
      if (layout == kRowGroup)
        for (int g = 0; g < nc; g++) runs.push_back(SumRun{k, g, g, nc, mu});
      else
        runs.push_back(SumRun{k, 0, 0, nc, mu});
    }
  }
  share_out(E, runs, workers, layout == kRowGroup ? 16 : 4);
  const std::vector<SumPiece> &pieces = E.pieces;
  const std::vector<int> &start = E.piece_start;
  // Each thread stores its own pieces after its last block: pieces write disjoint sums.
  for_each_shared_block(
      pool, static_cast<std::size_t>(nsamp), block, [&](int w, std::size_t begin, std::size_t end) {
        if (w >= workers || start[w] == start[w + 1]) return;
        code.piece_covariance_sums(C, n, grouped, layout, pieces.data() + start[w],
                                   start[w + 1] - start[w], static_cast<int>(begin),
                                   static_cast<int>(end));
        if (end == static_cast<std::size_t>(nsamp))
          for (int u = start[w]; u < start[w + 1]; u++)
            store_piece(ns, n, pieces[u], layout, counts, out);
      });
}

}  // namespace em_kernels
}  // namespace gmmsig
