/* Example of the C interface: prepares one class for estimation the way an outside caller does,
 * fills it with generated three-band samples drawn around three centres, lets subcluster choose the
 * number of subclasses, and writes the resulting signature set as tagged text.
 *
 * Usage: estimate_class [OUTPUT.sig]   (standard output when no path is given)
 */
#include <stdio.h>
#include <stdlib.h> /* free */
#include <string.h>

#include "estimate/subcluster.h"
#include "sigset/sigfile.h"
#include "sigset/sigset.h"

enum { NBANDS = 3, NSAMPLES = 600, NSTART = 8 };

/* A fixed linear congruential generator keeps the output the same on every platform. */
static unsigned long long lcg_state = 20261222ULL;

static double uniform01(void) {
  lcg_state = lcg_state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (double)(lcg_state >> 11) / 9007199254740992.0; /* 2^53 */
}

/* Sum of twelve uniforms minus six: close enough to a unit normal for an example. */
static double roughly_normal(void) {
  double sum = 0;
  int i;
  for (i = 0; i < 12; i++) sum += uniform01();
  return sum - 6.0;
}

static void usage(FILE *to) {
  fputs(
      "Usage: estimate_class [OUTPUT.sig]\n"
      "Estimates a Gaussian mixture from generated 3-band samples around three centres and\n"
      "writes the signature set to OUTPUT.sig, or to standard output without a path.\n",
      to);
}

int main(int argc, char **argv) {
  static const double centres[3][NBANDS] = {{10, 40, 25}, {60, 35, 80}, {30, 90, 50}};
  SigSet set;
  ClassSig *cls;
  ClassData *data;
  FILE *out = stdout;
  int k, s, i, max_nsubclasses = 0, status;

  if (argc > 2 || (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))) {
    usage(argc > 2 ? stderr : stdout);
    return argc > 2 ? 2 : 0;
  }

  /* 1. The set and its band count. */
  I_InitSigSet(&set);
  I_SigSetNBands(&set, NBANDS);
  I_SetSigTitle(&set, "estimated from generated samples");

  /* 2. The class, with its header fields. */
  cls = I_NewClassSig(&set);
  cls->classnum = 1;
  I_SetClassTitle(cls, "three blobs");

  /* 3. The starting subclasses; the estimation overwrites them and merges down from here. */
  for (k = 0; k < NSTART; k++) I_NewSubSig(&set, cls);

  /* 4. Sample data after the subclasses: membership gets one column per subclass. */
  data = I_AllocClassData(&set, cls, NSAMPLES);

  /* 5. Samples, weights and their sum, which nothing in the library computes. */
  data->weight_sum = 0;
  for (s = 0; s < NSAMPLES; s++) {
    const double *c = centres[s % 3];
    for (i = 0; i < NBANDS; i++) data->samples[s][i] = c[i] + 3.0 * roughly_normal();
    data->weights[s] = 1.0;
    data->weight_sum += data->weights[s];
  }

  /* 6. Estimate: automatic order (0), full covariances, a small floor on the variances. */
  status = subcluster(&set, 0, 0, 1, 0.01, &max_nsubclasses);
  /* Pointers into the set stay valid: the estimation adds no classes. */
  if (status == SUBCLUSTER_REJECTED) {
    gmmsig_sigset_release(&set);
    return 1;
  }
  fprintf(stderr, "estimate_class: %d subclasses kept (data supports at most %d)\n",
          cls->nsubclasses, max_nsubclasses);

  /* 7. The samples are no longer needed. */
  I_DeallocClassData(&set, cls);

  if (argc == 2 && (out = fopen(argv[1], "w")) == NULL) {
    perror(argv[1]);
    gmmsig_sigset_release(&set);
    return 1;
  }
  I_WriteSigSet(out, &set);
  status = ferror(out) ? 1 : 0;
  if (out != stdout ? fclose(out) != 0 : fflush(out) != 0) status = 1;
  if (status) fprintf(stderr, "estimate_class: could not write the signature set\n");

  gmmsig_sigset_release(&set);
  return status;
}
