// Preparation of a set for classification: the work of one subclass (shared with
// ClassLogLikelihood_init) and the host entry that shares subclasses out among threads.
#include "classify/prepare.h"

#include <algorithm>  // std::min
#include <atomic>
#include <cstdio>  // std::snprintf
#include <new>     // std::bad_alloc
#include <vector>

#include "classify/prepare_detail.h"
#include "numerics/eigen_invert/eigen_invert.h"
#include "numerics/elementary/elementary.h"
#include "numerics/kernels/gaussian.h"
#include "numerics/parallel/thread_pool.h"
#include "storage/alloc_util.h"

namespace gmmsig {
namespace prepare_detail {

SubclassWarnings prepare_subclass(SubSig *K, int n, double *lambda) {
  SubclassWarnings warnings;
  // Both sides of every pair are visited, so an unequal pair counts twice.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      if (!(K->covar[i][j] == K->covar[j][i])) warnings.nonsymmetric++;
      K->covar_inv[i][j] = K->covar[i][j];
    }

  // The status is not needed: every failure leaves not-a-numbers in lambda and covar_inv, which
  // carry into log_const and the class value.
  eigen(K->covar_inv, lambda, n);

  for (int i = 0; i < n; i++)
    if (lambda[i] <= 0.0) warnings.nonpositive++;

  // Built up eigenvalue by eigenvalue, not as one sum of logarithms: the rounding of this order is
  // part of the result. Nothing is skipped after a warning.
  K->log_const = (-n * 0.5) * gmmsig_log(kTwoPi);
  for (int i = 0; i < n; i++) K->log_const = gmmsig_log(lambda[i]) * (-0.5) + K->log_const;

  invert(K->covar_inv, n);
  return warnings;
}

}  // namespace prepare_detail
}  // namespace gmmsig

namespace {

using gmmsig::prepare_detail::prepare_subclass;
using gmmsig::prepare_detail::SubclassWarnings;

struct Item {
  int c, k;
  SubclassWarnings warnings;
};

// Prepares items, taking the next one from *next until none is left or another worker has run
// out of memory. Each worker has its own eigenvalue vector and its own recoverable scope.
void prepare_items(SigSet *S, std::vector<Item> &items, std::atomic<size_t> *next,
                   std::atomic<bool> *failed) {
  gmmsig::RecoverableExhaustion recoverable;
  const int n = S->nbands;
  double *lambda = G_alloc_vector(n);
  try {
    for (size_t i = next->fetch_add(1); i < items.size() && !failed->load();
         i = next->fetch_add(1)) {
      Item &item = items[i];
      item.warnings = prepare_subclass(&S->classes[item.c].subsigs[item.k], n, lambda);
    }
  } catch (...) {
    failed->store(true);
    G_free_vector(lambda);
    throw;
  }
  G_free_vector(lambda);
}

void deliver(gmmsig_message_fn fn, void *user, const std::vector<Item> &items) {
  if (fn == nullptr) return;
  char text[128];
  for (const Item &item : items) {
    std::snprintf(text, sizeof text, "\nWarning: nonsymetric covariance for class %d Subclass %d\n",
                  item.c + 1, item.k + 1);
    for (long w = 0; w < item.warnings.nonsymmetric; w++) fn(user, text);
    std::snprintf(text, sizeof text, "Warning: nonpositive eigenvalues for class %dSubclass %d\n",
                  item.c + 1, item.k + 1);
    for (int w = 0; w < item.warnings.nonpositive; w++) fn(user, text);
  }
}

}  // namespace

extern "C" int gmmsig_prepare_sigset(SigSet *S, int nthreads, gmmsig_message_fn fn, void *user) {
  if (S == nullptr || S->nbands < 0) return GMMSIG_REJECTED;
  try {
    std::vector<Item> items;
    for (int c = 0; c < S->nclasses; c++)
      for (int k = 0; k < S->classes[c].nsubclasses; k++) items.push_back({c, k, {}});

    const int wanted = gmmsig_threads(nthreads);
    const size_t most = std::max<size_t>(items.size(), 1);  // no thread without a subclass
    const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(wanted), most));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    if (threads == 1) {
      prepare_items(S, items, &next, &failed);
    } else {
      gmmsig::ThreadPool pool(threads);
      pool.run([&](int) { prepare_items(S, items, &next, &failed); });
    }
    deliver(fn, user, items);
  } catch (const gmmsig::OutOfMemory &) {
    return GMMSIG_OUT_OF_MEMORY;
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  return GMMSIG_OK;
}
