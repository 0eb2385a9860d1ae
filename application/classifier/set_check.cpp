// The check of a signature set before it is scored: what its preparation says of each class.
#include "application/classifier/set_check.h"

#include <cmath>
#include <cstdlib>  // strtol
#include <cstring>  // strstr
#include <new>      // std::bad_alloc

#include "classify/prepare.h"

namespace gmmsig {

bool prepare_scorable_set(SigSet *set, int threads, std::vector<std::string> *warnings,
                          std::string *error) {
  std::vector<int> noted(static_cast<std::size_t>(set->nclasses), 0);  // preparation warnings
  auto count = [](void *user, const char *text) {
    // The texts name the class by its position from 1: "... for class %d ...".
    const char *at = std::strstr(text, "for class ");
    std::vector<int> &per_class = *static_cast<std::vector<int> *>(user);
    const long c = at != nullptr ? std::strtol(at + 10, nullptr, 10) : 0;
    if (c >= 1 && c <= static_cast<long>(per_class.size()))
      ++per_class[static_cast<std::size_t>(c - 1)];
  };
  if (gmmsig_prepare_sigset(set, threads, count, &noted) == GMMSIG_OUT_OF_MEMORY)
    throw std::bad_alloc();
  const int nb = set->nbands;
  for (int c = 0; c < set->nclasses; ++c) {
    const ClassSig &cls = set->classes[c];
    std::string why;
    double weights = 0;
    int unweighted = 0, negative = 0;
    for (int k = 0; k < cls.nsubclasses && why.empty(); ++k) {
      const SubSig &sub = cls.subsigs[k];
      weights += sub.pi > 0 ? sub.pi : 0;
      unweighted += sub.pi == 0;
      negative += sub.pi < 0;
      bool finite = std::isfinite(sub.log_const);
      for (int i = 0; i < nb && finite; ++i)
        for (int j = 0; j < nb && finite; ++j) finite = std::isfinite(sub.covar_inv[i][j]);
      if (!finite)
        why =
            "subclass " + std::to_string(k + 1) + " has a covariance that is not positive definite";
    }
    if (why.empty() && cls.nsubclasses == 0) why = "it has no subclass";
    if (why.empty() && cls.nsubclasses > 1 && !(weights > 0))
      why = "no subclass has a weight above 0";
    const char *title = I_GetClassTitle(&cls);
    const std::string name = "class " + std::to_string(c + 1) + " (number " +
                             std::to_string(cls.classnum) +
                             (title != nullptr && *title ? std::string(", ") + title : "") + ")";
    if (!why.empty()) {
      *error = name + " can never be scored: " + why +
               "; fit it again (for instance with a covariance floor) or remove it";
      return false;
    }
    // Preparation warnings of a class that still scores (none are known to leave one: a
    // covariance they concern has no finite constants), weights of 0 beside others, and negative
    // weights, which make the mixture's sum negative, and so no score, for some samples.
    std::vector<std::string> what;
    const int w = noted[static_cast<std::size_t>(c)];
    if (w > 0)
      what.push_back(std::to_string(w) + " warning" + (w > 1 ? "s" : "") +
                     " about its covariances");
    if (cls.nsubclasses > 1 && unweighted > 0)
      what.push_back(std::to_string(unweighted) + " of its " + std::to_string(cls.nsubclasses) +
                     " subclasses have weight 0 and never count");
    if (negative > 0)
      what.push_back(std::to_string(negative) + " of its " + std::to_string(cls.nsubclasses) +
                     " subclasses have a negative weight, so some samples get no score");
    if (!what.empty()) {
      std::string line = name + " is partly degenerate:";
      for (std::size_t i = 0; i < what.size(); ++i) line += (i == 0 ? " " : "; ") + what[i];
      warnings->push_back(line);
    }
  }
  return true;
}

}  // namespace gmmsig
