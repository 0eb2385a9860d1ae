// The Classifier: each output computed alone gives the bits of a full decision; the weights
// dropped give the decision of the set split into one class per component; labels, label types,
// reject labels and the category table; refused options; the window's nodata mask and geometry.
#include "application/classifier/classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "classify/scoring.h"
#include "numerics/parallel/thread_pool.h"
#include "sig_test_util.h"

namespace {

using gmmsig::Classifier;
using gmmsig::ClassifierFault;
using gmmsig::ClassifierOptions;
using gmmsig::Decisions;
using gmmsig::SampleWindow;
using gmmsig::Segmentation;
using gmmsig::test::Sub;

// Compares the bytes, not the values: a NaN matches a NaN of the same bits, which == would deny,
// and 0.0 differs from -0.0, which == would call equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Set : gmmsig::test::Set {
  Set(int nbands, const std::vector<std::vector<Sub>> &classes,
      const std::vector<std::string> &titles = {})
      : gmmsig::test::Set(nbands, classes, titles) {
    // Some tests hand s straight to the C functions as well as to a Classifier, so it is
    // initialised for likelihoods here, once the base has built it.
    ClassLogLikelihood_init(&s);
  }
};

// Three classes in two bands: a two-component class with unequal weights, a compact class and a
// wide one. Class numbers 10, 20, 30.
Set three_classes() {
  // Each component is its weight, its mean and its covariance matrix in full, so {1, 0.3, 0.3, 1}
  // has variances 1 and covariance 0.3.
  return Set(2,
             {{{0.8, {0, 0}, {1, 0.3, 0.3, 1}}, {0.2, {4, 0}, {0.5, 0, 0, 0.5}}},
              {{1.0, {2, 3}, {0.7, 0, 0, 0.7}}},
              {{1.0, {1, 1}, {9, 2, 2, 9}}}},
             {"forest", "water", "town"});
}

// Two bands per sample, interleaved: sample s is x[2 * s] and x[2 * s + 1]. A seed repeats its
// values within one build, but the standard leaves the algorithm of normal_distribution open, so
// another library may draw others.
std::vector<double> samples(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(1.5, 3.0);
  std::vector<double> x(2 * n);
  for (double &v : x) v = normal(rng);
  return x;
}

// Every output of a decision, each as its own buffer.
struct All {
  // Per-class buffers hold one row of nc values per sample: class k of sample s is at s * nc + k.
  explicit All(std::size_t n, int nc)
      : winners(n), labels(n), loglik(n * nc), scores(n * nc), posteriors(n * nc), confidence(n) {}
  // The result points into this object's vectors, so the object must outlive each decide call that
  // uses it.
  Decisions every() {
    Decisions d;
    d.winners = winners.data();
    d.labels = labels.data();
    d.loglik = loglik.data();
    d.scores = scores.data();
    d.posteriors = posteriors.data();
    d.confidence = confidence.data();
    return d;
  }
  std::vector<int> winners;
  std::vector<std::int32_t> labels;
  std::vector<double> loglik, scores, posteriors, confidence;
};

// A failed ASSERT returns from this helper only; the calling test goes on, with the failure
// recorded. Checking the sizes first keeps the loop inside b.
void expect_same(const std::vector<double> &a, const std::vector<double> &b, const char *what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_TRUE(same_bits(a[i], b[i])) << what << " " << i << ": " << a[i] << " vs " << b[i];
}

// One decision with all outputs is the reference. It is held against the batch scoring, against
// calls that ask for only some outputs, with and without threads, and against the C decision rule
// run on one sample at a time.
TEST(Classifier, EachOutputAloneGivesTheBitsOfTheFullDecision) {
  Set set = three_classes();
  const std::size_t n = 700;
  const std::vector<double> x = samples(n, 3);
  struct Case {
    const char *name;
    Segmentation segment;
    std::vector<double> priors;
    double reject_fraction, min_posterior;
  };
  // A threshold of 0 turns that rejection off and empty priors mean none are given. Priors need
  // not sum to 1: {2, 1, 1} is accepted. Under weighted segmentation there is still one prior per
  // class, three here, not one per component.
  const Case cases[] = {
      {"equal priors", Segmentation::none, {}, 0, 0},
      {"priors", Segmentation::none, {0.2, 0.5, 0.3}, 0, 0},
      {"a prior of 0", Segmentation::none, {1, 0, 1}, 0, 0},
      {"rejection by distance", Segmentation::none, {}, 0.05, 0},
      {"rejection by posterior", Segmentation::none, {0.2, 0.5, 0.3}, 0, 0.7},
      {"weighted segmentation", Segmentation::weighted, {2, 1, 1}, 0.01, 0},
      {"unweighted segmentation", Segmentation::unweighted, {}, 0, 0.6},
  };
  gmmsig::ThreadPool pool(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClassifierOptions o;
    o.segment = c.segment;
    o.priors = c.priors;
    o.reject_fraction = c.reject_fraction;
    o.min_posterior = c.min_posterior;
    o.raster = true;
    const Classifier classifier(set.s, o);
    ASSERT_TRUE(classifier.ok()) << classifier.error();
    // Buffers are sized by the classifier's own count: with the weights dropped the three classes
    // become 4 decision classes, one per component, and a size taken from the set would be too
    // small.
    const int nc = classifier.nclasses();
    SampleWindow window;
    window.samples = x.data();
    window.count = n;
    All full(n, nc);
    ASSERT_EQ(classifier.decide(window, full.every()), GMMSIG_OK);

    // The class log-likelihoods are the batch scoring's of the decision classes.
    std::vector<double> batch(n * nc);
    // The batch call must score decision_set(), not the set passed in, because the two have
    // different classes when the weights are dropped.
    ASSERT_EQ(ClassLogLikelihood_batch(x.data(), static_cast<int>(n), batch.data(),
                                       &classifier.decision_set(), 1),
              0);
    expect_same(full.loglik, batch, "loglik");

    // One output at a time, on threads or not: the same bits.
    for (int threaded = 0; threaded <= 1; ++threaded) {
      // Fresh buffers for each pass, so that results left by the unthreaded pass cannot satisfy
      // the threaded one.
      All part(n, nc);
      Decisions d;
      d.winners = part.winners.data();
      ASSERT_EQ(classifier.decide(window, d, threaded ? &pool : nullptr), GMMSIG_OK);
      EXPECT_EQ(part.winners, full.winners);
      // Resetting d drops the pointer of the previous request; otherwise the next call would
      // compute two outputs and prove less.
      d = Decisions();
      d.labels = part.labels.data();
      ASSERT_EQ(classifier.decide(window, d, threaded ? &pool : nullptr), GMMSIG_OK);
      EXPECT_EQ(part.labels, full.labels);
      d = Decisions();
      d.posteriors = part.posteriors.data();
      ASSERT_EQ(classifier.decide(window, d, threaded ? &pool : nullptr), GMMSIG_OK);
      expect_same(part.posteriors, full.posteriors, "posteriors");
      d = Decisions();
      d.confidence = part.confidence.data();
      d.scores = part.scores.data();
      ASSERT_EQ(classifier.decide(window, d, threaded ? &pool : nullptr), GMMSIG_OK);
      expect_same(part.confidence, full.confidence, "confidence");
      expect_same(part.scores, full.scores, "scores");
    }

    // Against the decision rule itself, sample by sample.
    std::vector<double> post(static_cast<std::size_t>(nc));
    int rejected = 0;
    for (std::size_t s = 0; s < n; ++s) {
      // Samples advance by the 2 bands, likelihoods by the nc classes: with nc = 3, sample 5
      // starts at x[10] and loglik[15].
      const double *xs = x.data() + 2 * s;
      const double *ll = full.loglik.data() + s * nc;
      gmmsig_decision_rule *rule = nullptr;
      ASSERT_EQ(gmmsig_decision_rule_new(
                    &classifier.decision_set(), c.priors.empty() ? nullptr : c.priors.data(),
                    c.reject_fraction, c.min_posterior, &rule, nullptr, nullptr),
                GMMSIG_OK);
      gmmsig_decision d;
      gmmsig_decide(rule, xs, ll, post.data(), &d);
      // Freed before the assertions below, since a failing one leaves the test at once.
      gmmsig_decision_rule_free(rule);
      for (int k = 0; k < nc; ++k) ASSERT_TRUE(same_bits(post[k], full.posteriors[s * nc + k]));
      const int w = full.winners[s];
      // Rejection is looked at first because it overrides the winner in segmentation too.
      if (d.rejected != 0) {
        EXPECT_EQ(w, gmmsig::kRejected);
        EXPECT_EQ(full.labels[s], classifier.reject_label());
        ++rejected;
      } else if (c.segment == Segmentation::weighted) {
        // Weighted segmentation reports a component, which d.class_index, a class, cannot confirm.
        // The expected value therefore comes from the original set, whose weights and grouping
        // into classes are intact.
        EXPECT_EQ(w,
                  gmmsig_most_probable_component(
                      &set.s, xs, c.priors.empty() ? nullptr : c.priors.data(), nullptr, nullptr));
      } else {
        EXPECT_EQ(w, d.class_index);
      }
      // Only a non-negative winner is an index that label_of can map.
      if (w >= 0) {
        EXPECT_EQ(full.labels[s], classifier.label_of(w));
      }
    }
    // Works both ways: a case with a threshold must reject at least one of the 700 samples, so the
    // rejection branch has really run, and a case without one must reject none.
    EXPECT_EQ(rejected > 0, c.reject_fraction > 0 || c.min_posterior > 0);
  }
}

// Three classifiers see the same samples: the split set decided by class, the original set with
// weights dropped, and the original with weights kept. The first two must agree exactly, the third
// must not.
TEST(Classifier, DroppedWeightsDecideAsTheSetSplitIntoComponents) {
  Set set = three_classes();
  // The split as a mixture splitter writes it: a class per component, one subclass each, all
  // numbered 0 (so labelled by position).
  Set split(2, {{{0.8, {0, 0}, {1, 0.3, 0.3, 1}}},
                {{0.2, {4, 0}, {0.5, 0, 0, 0.5}}},
                {{1.0, {2, 3}, {0.7, 0, 0, 0.7}}},
                {{1.0, {1, 1}, {9, 2, 2, 9}}}});
  for (int c = 0; c < split.s.nclasses; ++c) split.s.classes[c].classnum = 0;
  const std::size_t n = 2000;
  const std::vector<double> x = samples(n, 11);
  ClassifierOptions o;
  o.raster = true;
  o.reject_fraction = 0.02;
  const Classifier by_class(split.s, o);
  o.segment = Segmentation::unweighted;
  const Classifier unweighted(set.s, o);
  o.segment = Segmentation::weighted;
  const Classifier weighted(set.s, o);
  ASSERT_TRUE(by_class.ok() && unweighted.ok() && weighted.ok());
  EXPECT_EQ(unweighted.nclasses(), 4);
  EXPECT_EQ(unweighted.nlabels(), 4);
  // Names count from 1 while indices count from 0, so index 1 is "component 2".
  EXPECT_EQ(unweighted.class_name(1), "component 2");
  SampleWindow window;
  window.samples = x.data();
  window.count = n;
  // Weighted segmentation needs 3 columns, not 4: its likelihoods and posteriors stay per class,
  // although its labels tell the four components apart.
  All a(n, 4), b(n, 4), w(n, 3);
  ASSERT_EQ(by_class.decide(window, a.every()), GMMSIG_OK);
  ASSERT_EQ(unweighted.decide(window, b.every()), GMMSIG_OK);
  ASSERT_EQ(weighted.decide(window, w.every()), GMMSIG_OK);
  // The labels can be compared directly: the split set's repeated class numbers make it use
  // positions 1 to 4, and segmentation numbers its components the same way.
  EXPECT_EQ(a.labels, b.labels);
  expect_same(a.loglik, b.loglik, "loglik");
  expect_same(a.posteriors, b.posteriors, "posteriors");
  // The weight 0.2 of component 2 moves the boundary: the weighted labels differ somewhere.
  EXPECT_NE(w.labels, b.labels);
}

// Class numbers, together with the reject label if there is one, decide the label type. Each case
// sets them on otherwise identical classes and then checks the type, the labels and, where one
// exists, the category table.
TEST(Classifier, LabelsTypesAndTheCategoryTable) {
  struct Case {
    std::vector<long> numbers;
    double reject_fraction;
    long long reject_value;  // 0: the default
    gmmsig::LabelType type;
    long reject_label;
  };
  // The type must hold every label. With {1, 255} the default reject label is 255 + 1 = 256, one
  // past a byte, hence uint16; -40000 is below the int16 minimum of -32768, hence int32. A reject
  // label of -1 means that rejection is off.
  const Case cases[] = {
      {{1, 2, 3}, 0, 0, gmmsig::LabelType::byte, -1},
      {{1, 255}, 0.01, 0, gmmsig::LabelType::uint16, 256},  // the reject label needs 16 bits
      {{1, 2}, 0.01, 254, gmmsig::LabelType::byte, 254},
      {{1, 70000}, 0, 0, gmmsig::LabelType::uint32, -1},
      {{-5, 3}, 0, 0, gmmsig::LabelType::int16, -1},
      {{-40000, 3}, 0, 0, gmmsig::LabelType::int32, -1},
      {{7, 7}, 0, 0, gmmsig::LabelType::byte, -1},  // repeated numbers: positions 1 and 2
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.numbers[0]) + ", " + std::to_string(c.numbers[1]));
    // Every class gets the same Gaussian, mean 0 and variance 1 in one band, since only the
    // numbers matter here and no sample is decided.
    std::vector<std::vector<Sub>> classes(c.numbers.size(), {{1.0, {0}, {1}}});
    Set set(1, classes, {"a", "b", "c"});
    for (std::size_t k = 0; k < c.numbers.size(); ++k) set.s.classes[k].classnum = c.numbers[k];
    ClassifierOptions o;
    o.raster = true;
    o.reject_fraction = c.reject_fraction;
    // The flag, not the value, says whether a reject label was chosen; the table's 0 only stands
    // for leaving it unset.
    o.reject_value_given = c.reject_value != 0;
    o.reject_value = c.reject_value;
    const Classifier classifier(set.s, o);
    ASSERT_TRUE(classifier.ok()) << classifier.error();
    EXPECT_EQ(classifier.label_type(), c.type);
    EXPECT_EQ(classifier.reject_label(), c.reject_label);
    const bool repeated = c.numbers[0] == c.numbers[1];
    // label_of takes a position from 0, so 1 asks for the second class: 255 in the second case,
    // but 2 for the numbers {7, 7}.
    EXPECT_EQ(classifier.label_of(1), repeated ? 2 : c.numbers[1]);
    if (!classifier.has_colour_table()) continue;
    const std::vector<unsigned char> palette = classifier.palette({});
    const std::vector<gmmsig::LabelCategory> table = classifier.categories(palette);
    // The table is indexed by label value, hence one entry more than the highest label: labels 1,
    // 2, 3 give 4 entries, entry 0 being nodata with an empty name.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(classifier.highest_label()) + 1);
    EXPECT_EQ(table[0].name, "");
    EXPECT_EQ(table[static_cast<std::size_t>(classifier.label_of(1))].name, "b");
    unsigned char rgb[3];
    // Colours follow the position, not the label: with numbers 1, 2, 3 the second class has label
    // 2 but takes colour 1.
    gmmsig::label_colour(1, rgb);
    EXPECT_EQ(0, std::memcmp(table[static_cast<std::size_t>(classifier.label_of(1))].rgb, rgb, 3));
    if (c.reject_label > 0) {
      EXPECT_EQ(table[static_cast<std::size_t>(c.reject_label)].name, "rejected");
      EXPECT_EQ(table[static_cast<std::size_t>(c.reject_label)].rgb[0], 128);
    }
  }
}

// Category names go into side files that must be UTF-8: a Latin-1 title (a shapefile without a
// .cpg file) is converted, a UTF-8 one kept.
TEST(Classifier, CategoryNamesAreUtf8) {
  // In UTF-8 the byte EA opens a three-byte sequence, which the following t cannot continue, so
  // the first title is not valid UTF-8. Read as Latin-1 it is U+00EA, written C3 AA. The second
  // title is already valid, and converting it again would garble it.
  Set set(1, {{{1.0, {0}, {1}}}, {{1.0, {1}, {1}}}}, {"for\xEAt", "pr\xC3\xA9"});
  set.s.classes[0].classnum = 1;
  set.s.classes[1].classnum = 2;
  ClassifierOptions o;
  o.raster = true;
  const Classifier classifier(set.s, o);
  ASSERT_TRUE(classifier.ok()) << classifier.error();
  const std::vector<gmmsig::LabelCategory> table = classifier.categories(classifier.palette({}));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1].name, "for\xC3\xAAt");
  EXPECT_EQ(table[2].name, "pr\xC3\xA9");
}

TEST(Classifier, DefaultRejectLabelIsOneAboveTheLargestAndAtLeastOne) {
  // Traced: {10, 20, 30} gives 30 + 1 = 31. {0, 5} falls back to positions 1 and 2, so 3. {-4, -7}
  // gives -4 + 1 = -3, raised to 1 to stay clear of nodata and negative labels. The last row needs
  // a 64-bit long.
  const struct {
    std::vector<long> numbers;
    long reject;
  } cases[] = {
      {{10, 20, 30}, 31},    {{1, 1, 1}, 4},  // a split mixture: positions
      {{0, 5}, 3},                            // 0 is nodata in rasters: positions
      {{-4, -7}, 1},                          // at least 1
      {{3, 5000000000L}, 3},                  // beyond 32 bits: positions
  };
  for (const auto &c : cases) {
    std::vector<std::vector<Sub>> classes(c.numbers.size(), {{1.0, {0}, {1}}});
    Set set(1, classes);
    for (std::size_t k = 0; k < c.numbers.size(); ++k) set.s.classes[k].classnum = c.numbers[k];
    ClassifierOptions o;
    o.raster = true;
    // Rejection has to be on for a reject label to exist; either threshold does, and this one is
    // the posterior's.
    o.min_posterior = 0.5;
    const Classifier classifier(set.s, o);
    ASSERT_TRUE(classifier.ok()) << classifier.error();
    EXPECT_EQ(classifier.reject_label(), c.reject) << c.numbers[0];
  }
  // In segmentation the labels are the components.
  Set set = three_classes();
  ClassifierOptions o;
  o.segment = Segmentation::weighted;
  o.reject_fraction = 0.1;
  // Four components are labelled 1 to 4, so the reject label is 5; the class numbers 10 to 30 play
  // no part.
  EXPECT_EQ(Classifier(set.s, o).reject_label(), 5);
}

// The winner alone (no normaliser) is the winner of the posteriors, on the hard cases.
TEST(Classifier, WinnerAloneIsThePosteriorsWinner) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In turn: a clear winner, a tie, one comparable class among NaNs, nothing but NaNs, all
  // likelihoods zero, and an infinite one. With priors {1, 0, 3} the infinity meets the prior of
  // 0, where the sum of the logarithms is undefined.
  const std::vector<std::vector<double>> rows = {{-3, -1, -2},       {-1, -1, -2},
                                                 {nan, -5, nan},     {nan, nan, nan},
                                                 {-inf, -inf, -inf}, {-inf, inf, 3}};
  // The likelihoods come from rows and no sample is passed, so the set is here to give the rule
  // its three classes.
  Set set(1, {{{1.0, {0}, {1}}}, {{1.0, {1}, {1}}}, {{1.0, {2}, {1}}}});
  for (const std::vector<double> &priors : {std::vector<double>{}, {1, 0, 3}}) {
    gmmsig_decision_rule *rule = nullptr;
    ASSERT_EQ(gmmsig_decision_rule_new(&set.s, priors.empty() ? nullptr : priors.data(), 0, 0,
                                       &rule, nullptr, nullptr),
              GMMSIG_OK);
    for (const std::vector<double> &ll : rows) {
      // Starts outside the class indices, so that a winner left unwritten cannot pass for class 0.
      int expected = -2;
      gmmsig_posteriors(ll.data(), 3, priors.empty() ? nullptr : priors.data(), nullptr, &expected);
      gmmsig_decision d;
      // With 0 for the parts and no posterior buffer only the winner is asked for, which is why
      // the sample may be null. The parts not asked for must come back as NaN or -1, as checked
      // below.
      ASSERT_EQ(gmmsig_decide_parts(rule, nullptr, ll.data(), 0, nullptr, &d), GMMSIG_OK);
      EXPECT_EQ(d.class_index, expected) << ll[0] << " " << ll[1] << " " << ll[2];
      EXPECT_TRUE(std::isnan(d.posterior) && std::isnan(d.distance2) && d.subclass_index == -1);
    }
    gmmsig_decision_rule_free(rule);
  }
}

// A refused classifier is still constructed: ok() is false, fault() gives the kind and error() the
// text, of which each case checks only a fragment.
TEST(Classifier, RefusesWhatCannotBeLabelled) {
  Set set = three_classes();
  struct Case {
    const char *name;
    ClassifierOptions options;
    ClassifierFault fault;
    const char *says;
  };
  std::vector<Case> cases;
  ClassifierOptions o;
  o.raster = true;
  o.reject_fraction = 0.01;
  o.reject_value_given = true;
  // 20 is the class number of water, so rejected samples could not be told from that class.
  o.reject_value = 20;
  cases.push_back({"reject value of a class", o, ClassifierFault::reject_value, "20: the label"});
  // An explicit 0 is refused because it marks nodata; with reject_value_given false the same 0
  // would mean the default.
  o.reject_value = 0;
  cases.push_back({"reject value of nodata", o, ClassifierFault::reject_value, "0: the label"});
  o.reject_value = 1LL << 40;
  cases.push_back({"reject value too large", o, ClassifierFault::reject_value, "within 32 bits"});
  o = ClassifierOptions();
  o.reject_value_given = true;
  o.reject_value = 5;
  cases.push_back({"reject value without rejection", o, ClassifierFault::reject_value, "needs"});
  o = ClassifierOptions();
  o.priors = {1, 2};
  cases.push_back({"priors for two of three classes", o, ClassifierFault::options, "2 given"});
  o.priors = {0, 0, 0};
  cases.push_back({"priors all 0", o, ClassifierFault::options, "priors"});
  o = ClassifierOptions();
  // Three priors would suit the three classes, but with the weights dropped the decision is among
  // 4 components and needs one prior for each.
  o.segment = Segmentation::unweighted;
  o.priors = {1, 2, 3};
  cases.push_back({"class priors for components", o, ClassifierFault::options, "4 components"});
  o = ClassifierOptions();
  o.reject_fraction = 1;
  cases.push_back({"reject fraction 1", o, ClassifierFault::options, "reject fraction"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Classifier classifier(set.s, c.options);
    EXPECT_FALSE(classifier.ok());
    EXPECT_EQ(classifier.fault(), c.fault);
    EXPECT_NE(classifier.error().find(c.says), std::string::npos) << classifier.error();
  }
  // Number labels on a raster: 0 is nodata. In a table, or by position, the set is fine.
  set.s.classes[1].classnum = 0;
  ClassifierOptions number;
  number.label = gmmsig::LabelRule::number;
  number.raster = true;
  const Classifier refused(set.s, number);
  EXPECT_EQ(refused.fault(), ClassifierFault::signature_set);
  EXPECT_NE(refused.error().find("class 2 has class number 0"), std::string::npos);
  number.raster = false;
  EXPECT_TRUE(Classifier(set.s, number).ok());
  ClassifierOptions automatic;
  automatic.raster = true;
  const Classifier by_position(set.s, automatic);
  ASSERT_TRUE(by_position.ok());
  EXPECT_EQ(by_position.label_of(2), 3);
}

TEST(Classifier, NodataAndTheWindowGeometry) {
  Set set = three_classes();
  ClassifierOptions o;
  o.raster = true;
  const Classifier classifier(set.s, o);
  const std::vector<double> x = samples(6, 5);
  // Samples 1 and 4 are masked out. They must give label 0 and NaN in each floating-point output,
  // and must not disturb their neighbours.
  const unsigned char valid[6] = {1, 0, 1, 1, 0, 1};
  SampleWindow window;
  window.samples = x.data();
  window.count = 6;
  window.valid = valid;
  window.rows = 2;
  window.cols = 3;
  All all(6, 3);
  ASSERT_EQ(classifier.decide(window, all.every()), GMMSIG_OK);
  for (int s = 0; s < 6; ++s) {
    SCOPED_TRACE(s);
    if (valid[s]) {
      EXPECT_GE(all.winners[s], 0);
      EXPECT_GT(all.labels[s], 0);
      EXPECT_TRUE(std::isfinite(all.confidence[s]));
    } else {
      EXPECT_EQ(all.winners[s], gmmsig::kUnclassified);
      EXPECT_EQ(all.labels[s], 0);
      EXPECT_TRUE(std::isnan(all.confidence[s]));
      for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(std::isnan(all.loglik[3 * s + c]) && std::isnan(all.posteriors[3 * s + c]) &&
                    std::isnan(all.scores[3 * s + c]));
    }
  }
  window.cols = 4;  // 2 x 4 is not the 6 samples given
  EXPECT_EQ(classifier.decide(window, all.every()), GMMSIG_REJECTED);
  // A 0 x 0 geometry alone is allowed, being how a plain list of samples is passed; what is
  // refused here is a null sample pointer with a count of 6.
  window.cols = 0;
  window.rows = 0;
  window.samples = nullptr;
  EXPECT_EQ(classifier.decide(window, all.every()), GMMSIG_REJECTED);
}

TEST(Classifier, PriorsWhoseSumOverflowsKeepTheirRatios) {
  Set set = three_classes();
  const std::size_t n = 500;
  const std::vector<double> x = samples(n, 9);
  ClassifierOptions huge, scaled;
  // 1 + 1e308 + 1e308 exceeds the largest double, about 1.8e308, so dividing by the plain sum
  // would turn each prior into 0. The second set is the first divided by 1e308, with the same
  // ratios and a finite sum, and so serves as the reference.
  huge.priors = {1, 1e308, 1e308};
  scaled.priors = {1e-308, 1, 1};
  const Classifier a(set.s, huge), b(set.s, scaled);
  ASSERT_TRUE(a.ok() && b.ok());
  SampleWindow window;
  window.samples = x.data();
  window.count = n;
  All pa(n, 3), pb(n, 3);
  ASSERT_EQ(a.decide(window, pa.every()), GMMSIG_OK);
  ASSERT_EQ(b.decide(window, pb.every()), GMMSIG_OK);
  EXPECT_EQ(pa.winners, pb.winners);
  for (std::size_t s = 0; s < n; ++s) {
    ASSERT_GE(pa.winners[s], 1);  // the class of prior 1 against 1e308 never wins
    EXPECT_NEAR(pa.posteriors[3 * s] + pa.posteriors[3 * s + 1] + pa.posteriors[3 * s + 2], 1.0,
                1e-12);
    EXPECT_NEAR(pa.posteriors[3 * s + 1], pb.posteriors[3 * s + 1], 1e-12);
  }
}

}  // namespace

// A contextual decision on a 12 x 12 raster of the three classes: water (class 1) everywhere but
// a column of town samples (class 2), one sample inside the water a little nearer forest, and one
// sample far from every class, rejected by the distance test.
struct Raster {
  static constexpr int n = 12;
  std::vector<double> x = std::vector<double>(2 * n * n);
  std::vector<unsigned char> valid = std::vector<unsigned char>(n * n, 1);
  Raster() {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        double *p = &x[2 * (r * n + c)];
        // Column 8 lies around (1, -6). Its squared distance to town is about 5.7, because town is
        // wide, against about 45 for the nearest forest component and 117 for water, so town wins
        // there without help from neighbours.
        p[0] = (c == 8 ? 1.0 : 2.0) + noise(rng);
        p[1] = (c == 8 ? -6.0 : 3.0) + noise(rng);
      }
    // Row 5, column 3 is sample 5 * 12 + 3 = 63. At (0.6, 0.6) the squared distance is about 0.55
    // to the first forest component and 11 to water: forest by itself, but close enough for its
    // neighbours to overrule.
    x[2 * (5 * n + 3)] = 0.6;  // nearer forest: per sample not water
    x[2 * (5 * n + 3) + 1] = 0.6;
    x[2 * (2 * n + 2)] = 60.0;  // far from everything: rejected
    // Row 9, column 1 is nodata; its values stay in x but must not count.
    valid[9 * n + 1] = 0;
  }
  // Rows [row0, row0 + rows) deciding rows [core, core + core_rows).
  SampleWindow window(int row0, int rows, int core = 0, int core_rows = 0) const {
    SampleWindow w;
    w.samples = &x[2 * row0 * n];
    w.valid = &valid[row0 * n];
    w.count = static_cast<std::size_t>(rows * n);
    w.rows = rows;
    w.cols = n;
    w.row0 = row0;
    w.image_rows = n;
    w.image_cols = n;
    // core is given in image rows, but the window counts it from its own first row: core 5 in a
    // window starting at row 3 becomes 2. With core_rows left at 0 no core is set and the whole
    // window is decided. The window only points into this raster, which must outlive it.
    w.core_row = core - row0;
    w.core_rows = core_rows;
    w.core_cols = core_rows > 0 ? n : 0;
    return w;
  }
};

TEST(Classifier, ContextualDecisionOfARaster) {
  Set set = three_classes();
  const Raster raster;
  const int n = Raster::n;
  ClassifierOptions o;
  o.raster = true;
  o.reject_fraction = 0.001;
  // Built before smooth_weight is set, so plain and smooth differ in the smoothing alone.
  const Classifier plain(set.s, o);
  o.smooth_weight = 1.5;
  const Classifier smooth(set.s, o);
  ASSERT_TRUE(plain.ok() && smooth.ok());
  All per_sample(n * n, 3), whole(n * n, 3);
  ASSERT_EQ(plain.decide(raster.window(0, n), per_sample.every()), GMMSIG_OK);
  ASSERT_EQ(smooth.decide(raster.window(0, n), whole.every()), GMMSIG_OK);
  // Sample indices 63, 26 and 109: the odd one in the water, the rejected one and the nodata one.
  const int centre = 5 * n + 3, far = 2 * n + 2, empty = 9 * n + 1;
  EXPECT_NE(per_sample.winners[centre], 1);
  EXPECT_EQ(whole.winners[centre], 1);  // pulled to the water around it
  EXPECT_GT(whole.posteriors[3 * centre + 1], 0.5);
  // The confidence follows the smoothed decision: it is the posterior of the winning class after
  // smoothing, not the per-sample one.
  EXPECT_TRUE(same_bits(whole.confidence[centre], whole.posteriors[3 * centre + 1]));
  for (int r = 0; r < n; ++r) EXPECT_EQ(whole.winners[r * n + 8], 2) << r;  // the line stays
  // Neighbours cannot rescue a sample that the distance test rejects, although water surrounds it.
  EXPECT_EQ(whole.winners[far], gmmsig::kRejected);
  EXPECT_EQ(whole.labels[far], smooth.reject_label());
  EXPECT_EQ(whole.winners[empty], gmmsig::kUnclassified);
  EXPECT_EQ(whole.labels[empty], 0);
  EXPECT_TRUE(std::isnan(whole.confidence[empty]));
  expect_same(whole.loglik, per_sample.loglik, "loglik");  // per-sample values, bit for bit
  expect_same(whole.scores, per_sample.scores, "scores");

  // Strips of 1 and 5 rows with the halo, on one thread and on a pool: the same bits.
  gmmsig::ThreadPool pool(3);
  // The number of extra rows needed on each side of a strip so that its core decides as in the
  // whole raster; it depends on the number of sweeps.
  const int halo = smooth.contextual_halo();
  EXPECT_EQ(halo, gmmsig_contextual_halo(o.smooth_sweeps));
  for (int strip : {1, 5})
    for (gmmsig::ThreadPool *p : {static_cast<gmmsig::ThreadPool *>(nullptr), &pool}) {
      All strips(n * n, 3);
      for (int r0 = 0; r0 < n; r0 += strip) {
        // The halo is cut off at the raster's edges, where the whole-raster decision has no
        // neighbours either.
        const int top = std::max(0, r0 - halo), bottom = std::min(n, r0 + strip + halo);
        Decisions d = strips.every();
        // Outputs hold the core rows only, so each pointer moves to the core's first sample, not
        // the window's: for r0 = 5 winners moves by 60 and posteriors, with three classes, by 180.
        d.winners += r0 * n;
        d.labels += r0 * n;
        d.loglik += 3 * r0 * n;
        d.scores += 3 * r0 * n;
        d.posteriors += 3 * r0 * n;
        d.confidence += r0 * n;
        // The last strip may be short: with strips of 5 the third starts at row 10 and has 2 rows.
        const int rows = std::min(strip, n - r0);
        ASSERT_EQ(smooth.decide(raster.window(top, bottom - top, r0, rows), d, p), GMMSIG_OK);
      }
      EXPECT_EQ(strips.winners, whole.winners) << strip;
      expect_same(strips.posteriors, whole.posteriors, "posteriors");
    }

  // The weight estimate from the same scores: counts of the labelled samples.
  gmmsig_contextual_stats stats;
  gmmsig_contextual_stats_init(&stats, smooth.nlabels());
  ASSERT_EQ(smooth.count_context(raster.window(0, n), &stats), GMMSIG_OK);
  // 144 samples less 2 gives 142 sites.
  EXPECT_EQ(stats.sites, static_cast<uint64_t>(n * n - 2));  // not the rejected, not the empty
  gmmsig_contextual_estimate est;
  ASSERT_EQ(gmmsig_contextual_estimate_weight(&stats, &est), GMMSIG_OK);
  EXPECT_GT(est.weight, 0.3);  // neighbours agree far more than chance

  // Segmentation: the components are the labels (forest's two, water, town).
  o.segment = Segmentation::weighted;
  // Winners are now component indices: forest has 0 and 1, water 2 and town 3, so the water
  // expected at centre is 2 and the town column 3. The posteriors still have one column per class.
  const Classifier segments(set.s, o);
  All seg(n * n, 3);
  ASSERT_EQ(segments.decide(raster.window(0, n), seg.every()), GMMSIG_OK);
  EXPECT_EQ(seg.winners[centre], 2);
  EXPECT_EQ(seg.winners[4 * n + 8], 3);

  // Refused: a weight below 0 or not a number, no sweeps; a contextual window without geometry.
  for (double weight : {-0.5, std::nan(""), 17.0}) {
    ClassifierOptions bad;
    bad.smooth_weight = weight;
    const Classifier refused(set.s, bad);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.fault(), ClassifierFault::options);
    EXPECT_NE(refused.error().find("smoothing weight"), std::string::npos) << refused.error();
  }
  ClassifierOptions no_sweeps;
  no_sweeps.smooth_weight = 1;
  // With smoothing on, at least one sweep is required.
  no_sweeps.smooth_sweeps = 0;
  EXPECT_FALSE(Classifier(set.s, no_sweeps).ok());
  SampleWindow table = raster.window(0, n);
  // The samples and their count stay valid, and a classifier without smoothing accepts such a
  // list; smoothing needs rows and columns to know the neighbours.
  table.rows = table.cols = 0;
  EXPECT_EQ(smooth.decide(table, whole.every()), GMMSIG_REJECTED);
}
