// Seeded sample draws of bounded size: a reservoir keeps at most `cap` of the samples offered to
// it, each equally likely, so a program can read a source of any length and keep only what it
// will estimate from. The draw depends only on the seed and on the order in which samples are
// offered, never on where they come from or how they are read.
#ifndef GMMSIG_SAMPLING_RESERVOIR_H
#define GMMSIG_SAMPLING_RESERVOIR_H

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <map>
#include <random>  // std::mt19937_64
#include <vector>

namespace gmmsig {

// The samples of one class, capped by reservoir sampling. Each kept sample carries the index it
// was offered with (a text line, a raster pixel number); finish() puts the kept samples back in
// increasing index order, so an estimation that seeds at evenly spaced samples sees them in their
// source order.
//
// The draw: the first `cap` samples are kept; the n-th sample after them (n counted over all
// samples offered, from 1) takes a random number j = rng() % n and replaces kept sample j when
// j < cap, else is dropped. rng is shared by the caller among all the reservoirs of one source
// (see ClassReservoirs), so the same seed and the same sequence of offers give the same samples.
class Reservoir {
 public:
  // cap 0 keeps every sample. nbands values per sample (>= 0).
  Reservoir(int nbands, std::size_t cap);

  // Offers one sample: nbands values at v (copied), its weight and its index. Indices must be
  // offered in increasing order for finish() to give source order; equal indices keep no order.
  // Allocation failure throws std::bad_alloc and leaves the reservoir as it was.
  void add(const double *v, double weight, std::uint64_t index, std::mt19937_64 &rng);

  // Sorts the kept samples by index. Call once, after the last add.
  void finish();

  std::size_t size() const { return order_.size(); }  // samples kept
  std::uint64_t seen() const { return seen_; }        // samples offered
  int nbands() const { return nbands_; }
  const double *row(std::size_t i) const { return values_.data() + i * nbands_; }
  // The kept values may be changed in place (an offset or a scale applied before estimating).
  double *row(std::size_t i) { return values_.data() + i * nbands_; }
  double weight(std::size_t i) const { return weights_[i]; }
  std::uint64_t index(std::size_t i) const { return order_[i]; }
  // Index of the first kept sample (after finish(), the smallest); 0 when nothing is kept.
  std::uint64_t first_index() const { return order_.empty() ? 0 : order_.front(); }

 private:
  int nbands_;
  std::size_t cap_;
  std::uint64_t seen_ = 0;
  std::vector<double> values_, weights_;
  std::vector<std::uint64_t> order_;
};

// One reservoir per class key, all drawing from one generator seeded with `seed`, as a program
// draws the samples of a source: offer every sample in source order with its class key, then
// finish(). Iteration is in increasing key order.
class ClassReservoirs {
 public:
  ClassReservoirs(int nbands, std::size_t cap, std::uint64_t seed);
  // Not copied: it remembers the reservoir of the last key it was offered.
  ClassReservoirs(const ClassReservoirs &) = delete;
  ClassReservoirs &operator=(const ClassReservoirs &) = delete;

  // Offers a sample to the reservoir of `key`, creating it on first use.
  void add(long key, const double *v, double weight, std::uint64_t index);

  // finish() of every reservoir.
  void finish();

  using Map = std::map<long, Reservoir>;
  const Map &classes() const { return classes_; }
  // Moves the reservoirs out (to key them anew, say by class number), leaving none.
  Map take() {
    Map out;
    out.swap(classes_);
    last_ = nullptr;
    return out;
  }
  Map::const_iterator begin() const { return classes_.begin(); }
  Map::const_iterator end() const { return classes_.end(); }
  bool empty() const { return classes_.empty(); }
  std::size_t size() const { return classes_.size(); }

 private:
  int nbands_;
  std::size_t cap_;
  std::mt19937_64 rng_;
  Map classes_;
  long last_key_ = 0;          // the key of the last add
  Reservoir *last_ = nullptr;  // its reservoir, or null
};

}  // namespace gmmsig

#endif  // GMMSIG_SAMPLING_RESERVOIR_H
