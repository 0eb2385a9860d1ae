// gmmfit's samples: the training samples of every class, gathered from text or a raster and capped
// per class by a seeded reservoir draw.
#ifndef GMMSIG_APP_GMMFIT_SAMPLES_H
#define GMMSIG_APP_GMMFIT_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/gmmfit.h"

namespace gmmsig {

// The samples of one class, capped by reservoir sampling. Entries keep the index at which they
// came (raster pixel or text row) and are put back in that order by finish(), so the evenly spaced
// seeding of the estimation sees the samples in their source order.
class Reservoir {
 public:
  // cap 0 keeps every sample.
  Reservoir(int nbands, std::size_t cap) : nbands_(nbands), cap_(cap) {}

  void add(const double *v, double weight, std::uint64_t index, std::mt19937_64 &rng);
  // Sorts the kept samples back into source order.
  void finish();
  // Exchanges samples i and j (values, weight and source index).
  void swap_samples(std::size_t i, std::size_t j);

  std::size_t size() const { return order_.size(); }
  std::uint64_t seen() const { return seen_; }
  // The weights of every sample seen (kept or not), added in the order they came.
  double seen_weight() const { return seen_weight_; }
  int nbands() const { return nbands_; }
  const double *row(std::size_t i) const { return values_.data() + i * nbands_; }
  double *row(std::size_t i) { return values_.data() + i * nbands_; }
  double weight(std::size_t i) const { return weights_[i]; }
  std::uint64_t first_index() const { return order_.empty() ? 0 : order_.front(); }

 private:
  int nbands_;
  std::size_t cap_;
  std::uint64_t seen_ = 0;
  double seen_weight_ = 0.0;
  std::vector<double> values_, weights_;
  std::vector<std::uint64_t> order_;
};

// Every class's samples by class number, and what is known of where they came from.
struct FitSamples {
  int nbands = 0;
  bool integers = true;        // every kept value is an integer
  std::map<long, Reservoir> classes;
  std::map<long, std::string> names;  // class names, where the training data has them
  std::vector<long> lines;     // text: the line of each row (by row index), for messages
};

// Where the evenly spaced seeding of an estimation with nsubclasses starting subclasses holds
// the same vector more than once, and the samples hold enough other vectors, moves samples with
// other vectors into the repeated seeds' positions (picked evenly among the first occurrences of
// the vectors no seed holds), so that every seed is distinct. Seeds that are already distinct, or
// data with fewer distinct vectors than seeds, leave the order untouched. Returns whether it
// changed the order. Deterministic.
bool spread_seeds(Reservoir *r, int nsubclasses);

// Reads the text stream (bands, class and weight columns as options say) into *samples. false
// with *error ("path:line:column: why").
bool collect_text(const FitOptions &options, std::FILE *text, FitSamples *samples,
                  std::string *error);

// Reads the valid pixels of the image (and their labels when there is a training raster) strip by
// strip into *samples. false with *error.
bool collect_raster(const FitOptions &options, const FitInputs &inputs, FitSamples *samples,
                    std::string *error);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMFIT_SAMPLES_H
