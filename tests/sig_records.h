// Helpers that start the signature sets of tests and test programs: a set of a given band count
// with its title, and its first class. Plain C++ (no test framework), so that the test programs
// outside GoogleTest can use them too.
#ifndef GMMSIG_TESTS_SIG_RECORDS_H
#define GMMSIG_TESTS_SIG_RECORDS_H

#include "sigset/sigset.h"

namespace gmmsig {
namespace test {

// Makes S an empty set of nbands bands, titled title when it is not null (otherwise without a
// title, as I_InitSigSet leaves it). S must not hold a set: what it holds is not released.
inline void new_set(SigSet *S, int nbands, const char *title = nullptr) {
  I_InitSigSet(S);
  I_SigSetNBands(S, nbands);
  if (title != nullptr) I_SetSigTitle(S, title);
}

// new_set, then one class with I_NewClassSig's defaults, titled class_title when it is not null;
// returns that class (owned by S).
inline ClassSig *new_set_with_class(SigSet *S, int nbands, const char *title = nullptr,
                                    const char *class_title = nullptr) {
  new_set(S, nbands, title);
  ClassSig *C = I_NewClassSig(S);
  if (class_title != nullptr) I_SetClassTitle(C, class_title);
  return C;
}

}  // namespace test
}  // namespace gmmsig

#endif  // GMMSIG_TESTS_SIG_RECORDS_H
