// Exercises the library the way its callers do, for the leak check: read a signature set, split it
// as mixsep does, estimate a class's mixture from samples, prepare a set and score samples, and
// release every set with I_DeallocSigSet. Removal keeps titles on purpose (two class records may
// share one), and this driver, like such callers, leaves them alone: they are the only blocks the
// leak check may find, and its suppression files name exactly those.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "app/mixsep_cli.h"
#include "classify/scoring.h"
#include "estimate/subcluster.h"
#include "sigset/sigfile.h"
#include "tests/sig_records.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SIGNATURE_FILE\n", argv[0]);
    return 2;
  }
  std::FILE *f = std::fopen(argv[1], "r");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  SigSet read;
  I_ReadSigSet(f, &read);
  std::fclose(f);
  SigSet split;
  gmmsig::mixsep_split(&read, &split);

  // Estimation: one class of two groups of samples in three bands.
  SigSet est;
  ClassSig *C = gmmsig::test::new_set_with_class(&est, 3, "estimated", "two groups");
  for (int k = 0; k < 5; ++k) I_NewSubSig(&est, C);
  const int n = 200;
  ClassData *D = I_AllocClassData(&est, C, n);
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int s = 0; s < n; ++s) {
    for (int b = 0; b < 3; ++b) D->samples[s][b] = 10.0 * (s % 2) + b + noise(rng);
    D->weights[s] = 1.0;
  }
  D->weight_sum = n;
  int max_nsubclasses = 0;
  const int status = subcluster(&est, 0, 0, 1, 0.01, &max_nsubclasses);
  I_DeallocClassData(&est, C);

  // Classification with the estimated set and with the split set.
  ClassLogLikelihood_init(&est);
  ClassLogLikelihood_init(&split);
  std::vector<double> a(est.nclasses), b(split.nclasses > 0 ? split.nclasses : 1);
  const double sample[3] = {0.5, 1.5, 2.5};
  ClassLogLikelihood(sample, a.data(), &est);
  if (split.nbands == 3) ClassLogLikelihood(sample, b.data(), &split);
  std::printf("subcluster %d, %d subclasses, score %g\n", status, C->nsubclasses, a[0]);

  I_DeallocSigSet(&read);
  I_DeallocSigSet(&split);
  I_DeallocSigSet(&est);
  return status == 0 ? 0 : 1;
}
