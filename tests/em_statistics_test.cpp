// The statistics interface of a pass over ranges of samples: with one range it is the
// estimation's own refinement, bit for bit (parameters, memberships, Rissanen value, passes); with
// several ranges combined in order it is deterministic (threads, memberships kept or recomputed)
// and close to one range; bad arguments are refused.
#include "estimate/em_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "estimate/covariance_models.h"
#include "estimate/estimator.h"
#include "estimate/estimator_impl.h"
#include "estimate/subcluster_detail.h"
#include "sigset/sigset.h"

namespace {

using Context = std::unique_ptr<gmmsig_estimator, void (*)(gmmsig_estimator *)>;

// Hands back an owned context that is freed when it goes out of scope. A new context for each
// range or run keeps counters and working state from carrying over between the results being
// compared.
Context make_context(int threads) {
  Context E(gmmsig_estimator_new(), gmmsig_estimator_free);
  E->min_thread_work = 0;  // every thread on every step, however small
  gmmsig_estimator_set_threads(E.get(), threads);
  return E;
}

// "%a" writes a double in hexadecimal without rounding, so equal texts mean equal finite values
// down to the last bit. It also tells -0.0 from 0.0, which a plain floating-point comparison
// treats as equal.
std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// The seed fixes the random data, so two Seeded objects built from the same Shape and spread hold
// the same samples, weights and starting parameters. Tests rely on this to run two procedures from
// one starting point.
struct Shape {
  int nbands, nsamples, nsubclasses, model;
  unsigned seed;
};

// A class of Gaussian blobs with weights from 0.5 to 2, seeded as the estimation seeds it; the
// samples and weights also as the flat arrays a caller of the interface holds.
struct Seeded {
  // Owned by this object and released in the destructor; the class pointer that cls() returns
  // points into it and is valid only as long as the object lives.
  SigSet set;
  std::vector<double> samples, weights;
  int nbands;

  // The order of the random draws is part of the data: centres first, then for each sample its
  // band values followed by its weight. Reordering the draws changes the data that a given seed
  // yields.
  Seeded(const Shape &shape, double spread) : nbands(shape.nbands) {
    std::mt19937 rng(shape.seed);
    std::normal_distribution<double> noise(0.0, spread);
    std::uniform_real_distribution<double> centre(-10.0, 10.0), weight(0.5, 2.0);
    // There are three centres whatever the number of subclasses, so a shape with more than three
    // subclasses starts with more of them than there are blobs.
    std::vector<std::vector<double>> centres(3, std::vector<double>(static_cast<size_t>(nbands)));
    for (auto &c : centres)
      for (double &v : c) v = centre(rng);
    I_InitSigSet(&set);
    I_SigSetNBands(&set, nbands);
    ClassSig *C = I_NewClassSig(&set);
    for (int k = 0; k < shape.nsubclasses; k++) I_NewSubSig(&set, C);
    ClassData *data = I_AllocClassData(&set, C, shape.nsamples);
    double sum = 0;
    for (int s = 0; s < shape.nsamples; s++) {
      // Samples are dealt to the centres in turn: samples 0, 1, 2, 3 use centres 0, 1, 2, 0. A
      // contiguous range of three or more samples therefore contains all three blobs.
      const auto &c = centres[static_cast<size_t>(s) % centres.size()];
      for (int i = 0; i < nbands; i++) {
        data->samples[s][i] = c[static_cast<size_t>(i)] + noise(rng);
        samples.push_back(data->samples[s][i]);
      }
      data->weights[s] = weight(rng);
      weights.push_back(data->weights[s]);
      // Added one weight at a time in sample order. RangeSource::source() sums the same weights in
      // the same order, so both totals have the same bits; another order could round differently.
      sum = sum + data->weights[s];
    }
    data->weight_sum = sum;
    const Context E = make_context(1);
    // Seeding needs the samples, weights and weight_sum in place, so it comes last. It sets the
    // starting parameters of the subclasses created above.
    gmmsig::subcluster_detail::seed(*E, C, nbands, 0.01,
                                    *gmmsig::find_covariance_model(shape.model));
  }
  ~Seeded() { gmmsig_sigset_release(&set); }
  // A copy would share the set's allocations, and both destructors would release them.
  Seeded(const Seeded &) = delete;
  Seeded &operator=(const Seeded &) = delete;
  ClassSig *cls() { return &set.classes[0]; }
  int nsamples() const { return static_cast<int>(weights.size()); }
};

// The parameters of every subclass as text, every bit.
std::string describe(const ClassSig *C, int nbands) {
  std::string s;
  for (int k = 0; k < C->nsubclasses; k++) {
    const SubSig &sub = C->subsigs[k];
    // Values go through hex() so that comparing two descriptions compares bits instead of rounded
    // decimals.
    s += hex(sub.N) + " " + hex(sub.pi) + " " + hex(sub.log_const);
    for (int i = 0; i < nbands; i++) s += " " + hex(sub.means[i]);
    // The covariance and its inverse are both written, so an inverse that does not match its
    // covariance shows up as a difference even when the covariance agrees.
    for (int i = 0; i < nbands; i++)
      for (int j = 0; j < nbands; j++)
        s += " " + hex(sub.covar[i][j]) + " " + hex(sub.covar_inv[i][j]);
    s += "\n";
  }
  return s;
}

// A refinement run through the interface.
struct ByRanges {
  std::string parameters, memberships;
  // L is the log-likelihood of the final parameters; rissanen is derived from it in
  // refine_by_ranges.
  double L = 0, rissanen = 0;
  long passes = 0;
};

// One pass's combined sums over the ranges [cuts[r], cuts[r + 1]), in order; each range on a
// context of its own with `threads` threads. Returns the log-likelihood of the parameters in C.
double pass_sums(Seeded &p, int model, const std::vector<int> &cuts, int threads, bool keep,
                 std::vector<double> *expectation, std::vector<double> *covariance,
                 std::vector<double> *memberships) {
  const ClassSig *C = p.cls();
  const int ns = C->nsubclasses, n = p.nbands;
  // The library gives the array lengths, since they depend on the bands, the subclasses and, for
  // the covariance sums, the model.
  expectation->assign(static_cast<size_t>(gmmsig_em_expectation_sums_size(n, ns)), 0.0);
  covariance->assign(static_cast<size_t>(gmmsig_em_covariance_sums_size(n, ns, model)), 0.0);
  memberships->assign(static_cast<size_t>(p.nsamples()) * static_cast<size_t>(ns), 0.0);
  std::vector<double> part_e(expectation->size()), part_c(covariance->size());
  // Neighbouring cuts bound a range, so {0, 301} is one range of 301 samples and two equal cuts
  // make an empty one.
  for (size_t r = 0; r + 1 < cuts.size(); r++) {
    const Context E = make_context(threads);
    const size_t s0 = static_cast<size_t>(cuts[r]);
    // The offsets differ by array: a sample takes n values, one weight and ns memberships. The
    // ranges write disjoint parts of memberships, which is why these need no combining, unlike the
    // sums.
    EXPECT_EQ(gmmsig_em_expectation_sums(E.get(), C, n, p.samples.data() + s0 * n,
                                         p.weights.data() + s0, cuts[r + 1] - cuts[r],
                                         memberships->data() + s0 * ns, part_e.data()),
              GMMSIG_OK);
    // The first range is copied instead of being added to zeros. With a single range the combining
    // function is not called at all, and the result is exactly what the library wrote.
    if (r == 0)
      *expectation = part_e;
    else
      gmmsig_em_combine_sums(expectation->data(), part_e.data(),
                             static_cast<long long>(part_e.size()));
  }
  // This must be a second loop, after the first has finished: the covariance sums of each range
  // take the expectation sums combined over all ranges, not those of the range alone.
  for (size_t r = 0; r + 1 < cuts.size(); r++) {
    const Context E = make_context(threads);
    const size_t s0 = static_cast<size_t>(cuts[r]);
    // With a null membership pointer the memberships are recomputed from C. The parameters in C do
    // not change between the two loops, so the recomputed values can be compared with the kept
    // ones.
    EXPECT_EQ(gmmsig_em_covariance_sums(
                  E.get(), C, n, model, expectation->data(), p.samples.data() + s0 * n,
                  p.weights.data() + s0, cuts[r + 1] - cuts[r],
                  keep ? memberships->data() + s0 * ns : nullptr, part_c.data()),
              GMMSIG_OK);
    if (r == 0)
      *covariance = part_c;
    else
      gmmsig_em_combine_sums(covariance->data(), part_c.data(),
                             static_cast<long long>(part_c.size()));
  }
  // Slot 0 of the expectation sums holds the log-likelihood, which adds up over ranges like the
  // other sums.
  return (*expectation)[0];
}

// The refinement of refine_clusters through the interface: passes until the log-likelihood gains
// no more than K * ln(nbands * nsamples) * 0.01.
ByRanges refine_by_ranges(Seeded &p, int model, double cov_floor, const std::vector<int> &cuts,
                          int threads, bool keep) {
  ClassSig *C = p.cls();
  const int n = p.nbands;
  const long long K = gmmsig_covariance_model_parameters(n, model);
  const double log_n = std::log(static_cast<double>(n * p.nsamples()));
  // The stopping threshold grows with the number of parameters K. For 1 band and 301 samples,
  // ln(301) is about 5.707, so a pass must gain more than about 0.057 per parameter for another to
  // follow.
  const double epsilon = K * log_n * 0.01;
  const Context E = make_context(threads);
  std::vector<double> expectation, covariance, memberships;
  ByRanges r;
  // Gives the log-likelihood of the starting parameters and the sums for the first step. It is not
  // counted in passes, which counts parameter updates.
  double L = pass_sums(p, model, cuts, threads, keep, &expectation, &covariance, &memberships);
  double L_old;
  // The step consumes sums formed with the old parameters and overwrites C; pass_sums then
  // measures the new ones. At least one step is taken, and on leaving the loop L, the memberships
  // and C all belong to the same parameters.
  do {
    r.passes++;
    L_old = L;
    EXPECT_EQ(
        gmmsig_em_step(E.get(), C, n, model, expectation.data(), covariance.data(), cov_floor),
        GMMSIG_OK);
    L = pass_sums(p, model, cuts, threads, keep, &expectation, &covariance, &memberships);
  } while (L - L_old > epsilon);
  r.L = L;
  // A penalty of half the free parameter count times log_n, minus the log-likelihood. The count is
  // K per subclass less one. The expression must keep its order of operations, because the result
  // is compared bit for bit.
  r.rissanen = (K * C->nsubclasses - 1) * 0.5 * log_n - L;
  r.parameters = describe(C, n);
  // Written sample by sample and, within a sample, subclass by subclass; the reference text in the
  // test is built in the same order.
  for (double m : memberships) r.memberships += hex(m) + " ";
  return r;
}

// The shapes cover both covariance models and from 1 to 17 bands. None of the sample counts is
// divisible by 2 or 3, so equal shares for two, three or four threads are impossible.
const Shape kShapes[] = {
    {1, 301, 4, GMMSIG_COVARIANCE_FULL, 1},      {2, 257, 5, GMMSIG_COVARIANCE_DIAGONAL, 2},
    {3, 517, 6, GMMSIG_COVARIANCE_FULL, 3},      {7, 1001, 5, GMMSIG_COVARIANCE_FULL, 4},
    {13, 415, 3, GMMSIG_COVARIANCE_DIAGONAL, 5}, {17, 259, 4, GMMSIG_COVARIANCE_FULL, 6},
};

std::string name(const Shape &s) {
  return std::to_string(s.nbands) + " bands, " + std::to_string(s.nsamples) + " samples, " +
         std::to_string(s.nsubclasses) +
         (s.model == GMMSIG_COVARIANCE_FULL ? " full" : " diagonal");
}

// One range is the estimation's refinement itself, at every thread count and with the memberships
// kept or recomputed.
TEST(EmStatistics, OneRangeIsTheRefinementBitForBit) {
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(name(shape));
    Seeded reference(shape, 1.5);
    const Context E = make_context(1);
    // Refines the reference class in place. Its parameters, its memberships and the pass count in
    // E are the expected values for the four variants below.
    const double rissanen = gmmsig::subcluster_detail::refine_clusters(
        *E, reference.cls(), shape.nbands, 0.01, *gmmsig::find_covariance_model(shape.model));
    std::string memberships;
    for (int s = 0; s < shape.nsamples; s++)
      for (int k = 0; k < shape.nsubclasses; k++)
        memberships += hex(reference.cls()->data.membership[s][k]) + " ";
    for (int threads : {1, 3})
      for (bool keep : {true, false}) {
        SCOPED_TRACE(std::to_string(threads) + " threads" + (keep ? "" : ", recomputed"));
        // Refinement overwrites the parameters, so each variant needs a newly seeded class to
        // begin where the reference began.
        Seeded p(shape, 1.5);
        const ByRanges r =
            refine_by_ranges(p, shape.model, 0.01, {0, shape.nsamples}, threads, keep);
        EXPECT_EQ(r.passes, E->passes);
        EXPECT_EQ(hex(r.rissanen), hex(rissanen));
        EXPECT_EQ(r.parameters, describe(reference.cls(), shape.nbands));
        EXPECT_EQ(r.memberships, memberships);
      }
  }
}

// Several ranges, one of them empty, combined in sample order: the same bits whatever the
// threads and whether the memberships are kept; one pass close to one range's, and on
// well-separated blobs the same passes and a log-likelihood within 1e-9 relative.
TEST(EmStatistics, SeveralRangesAreDeterministicAndCloseToOne) {
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(name(shape));
    const int n = shape.nsamples;
    // For n = 301 the cuts are 0, 60, 60, 151, 298, 301, giving ranges of 60, 0, 91, 147 and 3
    // samples: very uneven, with an empty one in the middle.
    const std::vector<int> cuts = {0, n / 5, n / 5, n / 2 + 1, n - 3, n};
    Seeded one(shape, 1.0), kept(shape, 1.0), again(shape, 1.0);
    std::vector<double> e1, c1, m1, e2, c2, m2;
    // pass_sums only reads the parameters, so one and kept are still at their seeded state when
    // the refinements below use them.
    const double L1 = pass_sums(one, shape.model, {0, n}, 1, true, &e1, &c1, &m1);
    const double L2 = pass_sums(kept, shape.model, cuts, 1, true, &e2, &c2, &m2);
    // Splitting the samples changes the order of additions and so the rounding, which is why this
    // is a tolerance and not a comparison of bits.
    EXPECT_NEAR(L2, L1, 1e-12 * std::fabs(L1));
    // The added 1 turns the relative tolerance into an absolute one for sums near zero, where
    // cancellation would make a purely relative limit too strict.
    for (size_t i = 0; i < e1.size(); i++)
      EXPECT_NEAR(e2[i], e1[i], 1e-12 * (std::fabs(e1[i]) + 1));
    // The limit is wider than for the expectation sums because each covariance pass also takes in
    // its own combined expectation sums, which already differ by rounding.
    for (size_t i = 0; i < c1.size(); i++)
      EXPECT_NEAR(c2[i], c1[i], 1e-10 * (std::fabs(c1[i]) + 1));
    for (size_t i = 0; i < m1.size(); i++) EXPECT_EQ(hex(m2[i]), hex(m1[i]));  // per sample

    const ByRanges whole = refine_by_ranges(one, shape.model, 0.01, {0, n}, 1, true);
    // a and b share the cuts but differ in both threads and membership handling. They must agree
    // in every bit, while whole, which uses another grouping, only has to be close.
    const ByRanges a = refine_by_ranges(kept, shape.model, 0.01, cuts, 1, true);
    const ByRanges b = refine_by_ranges(again, shape.model, 0.01, cuts, 4, false);
    EXPECT_EQ(a.parameters, b.parameters);
    EXPECT_EQ(a.memberships, b.memberships);
    EXPECT_EQ(hex(a.L), hex(b.L));
    EXPECT_EQ(a.passes, whole.passes);
    EXPECT_NEAR(a.L, whole.L, 1e-9 * std::fabs(whole.L));
  }
}

TEST(EmStatistics, RefusesWhatItCannotUse) {
  const Shape shape = {2, 20, 2, GMMSIG_COVARIANCE_FULL, 9};
  Seeded p(shape, 1.0);
  const Context E = make_context(1);
  ClassSig *C = p.cls();
  const double *x = p.samples.data(), *w = p.weights.data();
  // Filled with -7.0 as a marker, so that any write by a refused call can be seen afterwards.
  std::vector<double> e(static_cast<size_t>(gmmsig_em_expectation_sums_size(2, 2)), -7.0);
  std::vector<double> c(static_cast<size_t>(gmmsig_em_covariance_sums_size(2, 2, 1)), -7.0);
  // One log-likelihood, one value for each of the 2 subclasses, and one for each subclass and
  // band: 1 + 2 + 4 = 7.
  EXPECT_EQ(e.size(), 1u + 2 + 2 * 2);
  // Model 1 is the full covariance here: a symmetric 2 by 2 matrix has 3 distinct entries, times 2
  // subclasses. The diagonal model needs one entry per band, hence 3 * 4 = 12 on the next line.
  EXPECT_EQ(c.size(), 2u * 3);
  EXPECT_EQ(gmmsig_em_covariance_sums_size(3, 4, GMMSIG_COVARIANCE_DIAGONAL), 12);
  // A size that cannot be computed is reported as -1, for bad dimensions and for an unknown model
  // alike.
  for (long long size :
       {gmmsig_em_expectation_sums_size(0, 2), gmmsig_em_expectation_sums_size(2, -1),
        gmmsig_em_covariance_sums_size(2, 2, 2), gmmsig_em_covariance_sums_size(0, 2, 1)})
    EXPECT_EQ(size, -1);
  // Each row spoils one argument and leaves the others valid, so a refusal can be traced to that
  // argument.
  const struct {
    const char *what;
    gmmsig_estimator *E;
    const ClassSig *C;
    int nbands, nsamples;
    const double *samples;
    int model;
  } cases[] = {
      {"null context", nullptr, C, 2, 20, x, 1},
      {"null class", E.get(), nullptr, 2, 20, x, 1},
      {"no bands", E.get(), C, 0, 20, x, 1},
      {"negative count", E.get(), C, 2, -1, x, 1},
      {"null samples", E.get(), C, 2, 20, nullptr, 1},
      {"unknown model", E.get(), C, 2, 20, x, 5},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    // The expectation sums take no model argument, so the row with the unknown model would be a
    // valid call there and is checked only against the covariance sums.
    if (k.model == 1) {
      EXPECT_EQ(gmmsig_em_expectation_sums(k.E, k.C, k.nbands, k.samples, w, k.nsamples, nullptr,
                                           e.data()),
                GMMSIG_REJECTED);
    }
    EXPECT_EQ(gmmsig_em_covariance_sums(k.E, k.C, k.nbands, k.model, e.data(), k.samples, w,
                                        k.nsamples, nullptr, c.data()),
              GMMSIG_REJECTED);
  }
  for (double v : e) EXPECT_EQ(v, -7.0);  // nothing written by a refused call
  for (double v : c) EXPECT_EQ(v, -7.0);
  // A step updates the class in place, so the parameters are recorded first and compared after the
  // refused calls.
  const std::string before = describe(C, 2);
  EXPECT_EQ(gmmsig_em_step(nullptr, C, 2, 1, e.data(), c.data(), 0.01), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_em_step(E.get(), nullptr, 2, 1, e.data(), c.data(), 0.01), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_em_step(E.get(), C, 0, 1, e.data(), c.data(), 0.01), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_em_step(E.get(), C, 2, 2, e.data(), c.data(), 0.01), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_em_step(E.get(), C, 2, 1, nullptr, c.data(), 0.01), GMMSIG_REJECTED);
  EXPECT_EQ(describe(C, 2), before);
  // An empty range gives zeros: combining it changes nothing.
  EXPECT_EQ(gmmsig_em_expectation_sums(E.get(), C, 2, nullptr, nullptr, 0, nullptr, e.data()),
            GMMSIG_OK);
  // The array still held the -7.0 markers before this call, so zeros show that an empty range
  // writes its output. Null samples and weights are accepted when the count is 0.
  for (double v : e) EXPECT_EQ(hex(v), hex(0.0));
  // The expectation sums passed in are the zeros just written, so this also covers totals in which
  // no subclass has any weight.
  EXPECT_EQ(
      gmmsig_em_covariance_sums(E.get(), C, 2, 1, e.data(), nullptr, nullptr, 0, nullptr, c.data()),
      GMMSIG_OK);
  for (double v : c) EXPECT_EQ(hex(v), hex(0.0));
}

// ---------------------------------------------------------------------------------------------
// The whole estimation over a source of ranges

// A source over the flat samples of a Seeded class, cut into ranges, each range's sums formed on a
// context of its own and combined in range order; memberships kept from round 1 or recomputed.
struct RangeSource {
  // Borrowed, not owned. It may be null at construction, because estimation() points it at its own
  // class before calling source(), which reads it.
  const Seeded *p;
  std::vector<int> cuts;
  int threads;
  bool keep;
  int fail_at = -1;  // the call (counted from 0) that returns GMMSIG_IO_ERROR; -1 none
  // Counted across all four callbacks together, so fail_at selects a position in the whole
  // sequence of calls and not the nth call of one kind.
  int calls = 0;
  std::vector<double> memberships;

  RangeSource(const Seeded *samples, std::vector<int> range_cuts, int nthreads, bool kept)
      : p(samples), cuts(std::move(range_cuts)), threads(nthreads), keep(kept) {}

  // The returned struct keeps a pointer to this object in user, so the object must stay alive and
  // in place while the estimation uses the struct.
  gmmsig_em_source source() {
    gmmsig_em_source s;
    s.nsamples = static_cast<long long>(p->weights.size());
    double sum = 0;
    for (double w : p->weights) sum = sum + w;
    s.weight_sum = sum;
    s.seed_sums = seed_sums;
    s.rows = rows;
    s.expectation_sums = expectation_sums;
    s.covariance_sums = covariance_sums;
    s.user = this;
    return s;
  }

  // Compares the count before incrementing it: fail_at 0 fails the first call, and -1 never
  // matches.
  bool failing() { return calls++ == fail_at; }

  // Each range's sums of `size` doubles by part(E, first sample, count, out), combined in order.
  template <typename Part>
  int combined(long long size, double *sums, Part part) {
    // The first range writes straight into sums and later ones go through piece, so one range
    // involves no combining. An error stops the loop at once and is passed back to the estimation.
    std::vector<double> piece(static_cast<size_t>(size));
    for (size_t r = 0; r + 1 < cuts.size(); r++) {
      const Context E = make_context(threads);
      const int status =
          part(E.get(), cuts[r], cuts[r + 1] - cuts[r], r == 0 ? sums : piece.data());
      if (status != GMMSIG_OK) return status;
      if (r > 0) gmmsig_em_combine_sums(sums, piece.data(), size);
    }
    return GMMSIG_OK;
  }

  // The callbacks are static so that they can serve as plain function pointers; the object comes
  // back through user.
  static int seed_sums(void *user, int nbands, double *sums) {
    RangeSource &r = *static_cast<RangeSource *>(user);
    if (r.failing()) return GMMSIG_IO_ERROR;
    return r.combined(gmmsig_em_seed_sums_size(nbands), sums,
                      [&](gmmsig_estimator *E, int s0, int count, double *out) {
                        return gmmsig_em_seed_sums(E, nbands, r.p->samples.data() + s0 * nbands,
                                                   r.p->weights.data() + s0, count, out);
                      });
  }
  static int rows(void *user, int nbands, const long long *positions, int count, double *out) {
    RangeSource &r = *static_cast<RangeSource *>(user);
    if (r.failing()) return GMMSIG_IO_ERROR;
    // Rows are copied in the order requested, from positions counted over the whole class and not
    // within a range. With 5 bands, position 3 reads values 15 to 19.
    for (int k = 0; k < count; k++)
      for (int i = 0; i < nbands; i++)
        out[k * nbands + i] = r.p->samples[static_cast<size_t>(positions[k] * nbands + i)];
    return GMMSIG_OK;
  }
  static int expectation_sums(void *user, const ClassSig *C, int nbands, double *sums) {
    RangeSource &r = *static_cast<RangeSource *>(user);
    if (r.failing()) return GMMSIG_IO_ERROR;
    const int ns = C->nsubclasses;
    // Sized anew at each call, since the number of subclasses can change between calls and the row
    // length ns changes with it.
    r.memberships.assign(r.p->weights.size() * static_cast<size_t>(ns), 0.0);
    return r.combined(gmmsig_em_expectation_sums_size(nbands, ns), sums,
                      [&](gmmsig_estimator *E, int s0, int count, double *out) {
                        return gmmsig_em_expectation_sums(
                            E, C, nbands, r.p->samples.data() + s0 * nbands,
                            r.p->weights.data() + s0, count, r.memberships.data() + s0 * ns, out);
                      });
  }
  static int covariance_sums(void *user, const ClassSig *C, int nbands, int model,
                             const double *expectation, double *sums) {
    RangeSource &r = *static_cast<RangeSource *>(user);
    if (r.failing()) return GMMSIG_IO_ERROR;
    const int ns = C->nsubclasses;
    // With keep set, the memberships must come from an expectation_sums call with the same
    // parameters and subclass count, because they are indexed with the current ns.
    return r.combined(gmmsig_em_covariance_sums_size(nbands, ns, model), sums,
                      [&](gmmsig_estimator *E, int s0, int count, double *out) {
                        return gmmsig_em_covariance_sums(
                            E, C, nbands, model, expectation, r.p->samples.data() + s0 * nbands,
                            r.p->weights.data() + s0, count,
                            r.keep ? r.memberships.data() + s0 * ns : nullptr, out);
                      });
  }
};

// Appending keeps the messages in order, so comparing the final strings also compares the sequence
// in which they arrived.
void append_text(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

void record_event(void *user, const gmmsig_estimation_event *e) {
  static_cast<std::string *>(user)->append(
      std::to_string(e->kind) + " " + std::to_string(e->nsubclasses) + " " + hex(e->rissanen) +
      " " + std::to_string(e->merged_i) + " " + std::to_string(e->merged_j) + "\n");
}

// Result, max, kept parameters, texts and events of one estimation of a fresh class of `shape`
// with `start` starting subclasses: on its own data, or from a source over its samples.
std::string estimation(const Shape &shape, int start, int desired, RangeSource *source) {
  // Only the number of starting subclasses is replaced; the samples stay the same, because the
  // random draws do not depend on it.
  Shape unseeded = shape;
  unseeded.nsubclasses = start;
  Seeded p(unseeded, 1.5);
  // The context uses a different thread count on the two paths, so equal results also show
  // independence from it.
  const Context E = make_context(source == nullptr ? 1 : 2);
  std::string texts, events;
  gmmsig_estimator_set_messages(E.get(), 2, append_text, &texts);
  gmmsig_estimator_set_events(E.get(), record_event, &events);
  // Starts at -1 so that a maximum left unwritten is visible in the returned text.
  int max = -1, result;
  if (source == nullptr) {
    result = gmmsig_estimate_class(E.get(), &p.set, 0, desired, shape.model, 0.01, &max);
  } else {
    // The source has to be pointed at p before source() adds up the weights. The pointer is good
    // only during this call, as p is local; the next estimation sets it again.
    source->p = &p;
    const gmmsig_em_source s = source->source();
    result = gmmsig_estimate_from_source(E.get(), &p.set, 0, &s, desired, shape.model, 0.01, &max);
  }
  return std::to_string(result) + " " + std::to_string(max) + "\n" +
         describe(p.cls(), shape.nbands) + texts + events;
}

TEST(EstimateFromSource, OneRangeIsTheEstimationBitForBit) {
  for (const Shape &shape : kShapes)
    for (int desired : {0, 2}) {
      SCOPED_TRACE(name(shape) + ", desired " + std::to_string(desired));
      // Four subclasses more than the shape names, for example 8 for the first shape, so the
      // estimation starts well above the three blobs.
      const int start = shape.nsubclasses + 4;
      const std::string own = estimation(shape, start, desired, nullptr);
      for (bool keep : {true, false}) {
        RangeSource one(nullptr, {0, shape.nsamples}, 3, keep);
        EXPECT_EQ(estimation(shape, start, desired, &one), own);
      }
    }
  // Too many starting subclasses: lowered with its texts, as on the class's own data.
  const Shape small = {3, 23, 4, GMMSIG_COVARIANCE_FULL, 8};
  RangeSource one(nullptr, {0, small.nsamples}, 1, true);
  const std::string own = estimation(small, 9, 0, nullptr);
  // Confirms that 9 subclasses on 23 samples do trigger the lowering; without this check the
  // equality below could hold with the case never reached.
  EXPECT_NE(own.find("Too many subclasses"), std::string::npos);
  EXPECT_EQ(estimation(small, 9, 0, &one), own);
}

TEST(EstimateFromSource, SeveralRangesGiveTheSameBitsEveryTime) {
  const Shape shape = {5, 911, 6, GMMSIG_COVARIANCE_FULL, 12};
  const std::vector<int> cuts = {0, 100, 100, 517, 900, 911};
  // The two sources differ in threads and in whether memberships are kept, but share the cuts,
  // which fix the grouping of the sums.
  RangeSource a(nullptr, cuts, 1, true), b(nullptr, cuts, 4, false);
  const std::string first = estimation(shape, 6, 0, &a);
  EXPECT_EQ(estimation(shape, 6, 0, &b), first);
  // The text begins with the result code, so the prefix "0 " shows that the estimation succeeded
  // and that the runs did not merely fail in the same way.
  EXPECT_EQ(first.rfind("0 ", 0), 0u) << first;
}

TEST(EstimateFromSource, AFailingSourceEndsTheEstimationWithItsStatus) {
  const Shape shape = {2, 120, 4, GMMSIG_COVARIANCE_DIAGONAL, 13};
  // Failures are placed on the first four callback calls and on a later one, the tenth.
  for (int fail_at : {0, 1, 2, 3, 9}) {
    SCOPED_TRACE(fail_at);
    Seeded p(shape, 1.0);
    RangeSource r(&p, {0, 60, 120}, 1, true);
    r.fail_at = fail_at;
    const gmmsig_em_source s = r.source();
    const Context E = make_context(1);
    EXPECT_EQ(gmmsig_estimate_from_source(E.get(), &p.set, 0, &s, 0, shape.model, 0.01, nullptr),
              GMMSIG_IO_ERROR);
    // The class still has its 4 starting subclasses after a failure, wherever in the sequence it
    // happened.
    EXPECT_EQ(p.cls()->nsubclasses, 4);
  }
  Seeded p(shape, 1.0);
  RangeSource r(&p, {0, 120}, 1, true);
  gmmsig_em_source s = r.source();
  const Context E = make_context(1);
  std::string texts;
  // Refusals are reported even at message level 0, as the expected texts below show.
  gmmsig_estimator_set_messages(E.get(), 0, append_text, &texts);
  EXPECT_EQ(gmmsig_estimate_from_source(E.get(), &p.set, 0, nullptr, 0, 1, 0.01, nullptr),
            GMMSIG_REJECTED);
  s.nsamples = 0;
  EXPECT_EQ(gmmsig_estimate_from_source(E.get(), &p.set, 0, &s, 0, 1, 0.01, nullptr),
            GMMSIG_REJECTED);
  // Rebuilt from r to restore the valid sample count, so that the zero weight sum is the only bad
  // field in the next call.
  s = r.source();
  s.weight_sum = 0;
  EXPECT_EQ(gmmsig_estimate_from_source(E.get(), &p.set, 0, &s, 0, 1, 0.01, nullptr),
            GMMSIG_REJECTED);
  // One line per refused call, in order. A null source and a source with zero samples give the
  // same text, while the bad weight sum has its own.
  EXPECT_EQ(texts,
            "subcluster: no samples in the source; nothing estimated\n"
            "subcluster: no samples in the source; nothing estimated\n"
            "subcluster: weight_sum is not a positive finite number (class index 0); nothing "
            "estimated\n");
  EXPECT_EQ(p.cls()->nsubclasses, 4);
}

}  // namespace
