// The check of a signature set before any sample is scored, for every front end that classifies:
// the set is prepared (classify/prepare.h) and each class judged by what the preparation left.
#ifndef GMMSIG_APPLICATION_CLASSIFIER_SET_CHECK_H
#define GMMSIG_APPLICATION_CLASSIFIER_SET_CHECK_H

#include <string>
#include <vector>

#include "sigset/sigset.h"

namespace gmmsig {

// Prepares *set on threads (gmmsig_prepare_sigset) and judges each class in order. A class
// without subclasses, whose weights are all 0, or with a subclass whose prepared constants are not
// finite scores -infinity or not-a-number for every sample, so the set is refused: false with
// *error naming the class ("class 2 (number 5, oak) can never be scored: why; fit it again (for
// instance with a covariance floor) or remove it"). A class that scores but drew warnings from the
// preparation (a covariance that is not symmetric), holds subclasses of weight 0 beside others, or
// has negative weights gets one line in *warnings ("class 2 (number 5, oak) is partly degenerate:
// ..."), for the classes judged before a refusal too. Exhaustion throws std::bad_alloc.
bool prepare_scorable_set(SigSet *set, int threads, std::vector<std::string> *warnings,
                          std::string *error);

}  // namespace gmmsig

#endif  // GMMSIG_APPLICATION_CLASSIFIER_SET_CHECK_H
