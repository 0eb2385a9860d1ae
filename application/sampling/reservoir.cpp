// Reservoir sampling of class samples; the draw sequence is fixed by the seed (see reservoir.h),
// so files written from a draw are reproducible.
#include "application/sampling/reservoir.h"

#include <algorithm>
#include <functional>  // std::greater_equal
#include <iterator>    // std::ptrdiff_t

namespace gmmsig {

Reservoir::Reservoir(int nbands, std::size_t cap) : nbands_(nbands), cap_(cap) {}

void Reservoir::add(const double *v, double weight, std::uint64_t index, std::mt19937_64 &rng) {
  if (cap_ == 0 || order_.size() < cap_) {
    values_.insert(values_.end(), v, v + nbands_);  // on failure nothing was added
    try {
      order_.push_back(index);
      weights_.push_back(weight);
    } catch (...) {
      values_.resize(values_.size() - static_cast<std::size_t>(nbands_));
      order_.resize(weights_.size());
      throw;
    }
    ++seen_;
    return;
  }
  ++seen_;
  const std::uint64_t j = rng() % seen_;  // the bias of % over 2^64 is negligible here
  if (j >= cap_) return;
  const std::size_t slot = static_cast<std::size_t>(j);
  order_[slot] = index;
  weights_[slot] = weight;
  std::copy(v, v + nbands_, values_.begin() + static_cast<std::ptrdiff_t>(slot * nbands_));
}

void Reservoir::finish() {
  // Indices offered in strictly increasing order (every sample kept, or no replacement out of
  // order): already sorted, and sorting would give the same order.
  if (std::adjacent_find(order_.begin(), order_.end(), std::greater_equal<std::uint64_t>()) ==
      order_.end())
    return;
  std::vector<std::size_t> perm(order_.size());
  for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::sort(perm.begin(), perm.end(),
            [&](std::size_t a, std::size_t b) { return order_[a] < order_[b]; });
  std::vector<double> values(values_.size()), weights(weights_.size());
  std::vector<std::uint64_t> order(order_.size());
  for (std::size_t i = 0; i < perm.size(); ++i) {
    std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(perm[i] * nbands_), nbands_,
                values.begin() + static_cast<std::ptrdiff_t>(i * nbands_));
    weights[i] = weights_[perm[i]];
    order[i] = order_[perm[i]];
  }
  values_.swap(values);
  weights_.swap(weights);
  order_.swap(order);
}

ClassReservoirs::ClassReservoirs(int nbands, std::size_t cap, std::uint64_t seed)
    : nbands_(nbands), cap_(cap), rng_(seed) {}

void ClassReservoirs::add(long key, const double *v, double weight, std::uint64_t index) {
  // Samples of a source mostly come in runs of one class; map nodes never move.
  if (last_ == nullptr || key != last_key_) {
    auto it = classes_.find(key);
    if (it == classes_.end()) it = classes_.emplace(key, Reservoir(nbands_, cap_)).first;
    last_key_ = key;
    last_ = &it->second;
  }
  last_->add(v, weight, index, rng_);
}

void ClassReservoirs::finish() {
  for (auto &kv : classes_) kv.second.finish();
}

}  // namespace gmmsig
