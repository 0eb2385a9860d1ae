/* The public interface used from C: every public header compiles as C, and a C program builds a
 * set, writes it, reads it back and links against the libraries. Exit status 0 when all holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gmmsig.h"

static int failures = 0;

/* Counts a failure and carries on, so one run can report several; main turns the count into the
   exit status. The do/while makes the macro a single statement, even in an unbraced if. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

int main(void) {
  SigSet S, R;
  ClassSig *C;
  SubSig *Sp;
  FILE *f;
  double **m;

  m = G_alloc_matrix(2, 3);
  /* The rows lie in one block: row 1 starts 3 doubles after row 0, and a fresh matrix reads as
     zeros. */
  CHECK(m[1] == m[0] + 3 && m[1][2] == 0.0);
  G_free_matrix(m);

  I_InitSigSet(&S);
  I_SigSetNBands(&S, 2);
  I_SetSigTitle(&S, "from C");
  C = I_NewClassSig(&S);
  C->classnum = 12;
  I_SetClassTitle(C, "a class");
  Sp = I_NewSubSig(&S, C);
  Sp->pi = 0.5;
  Sp->means[0] = 1.25;
  Sp->means[1] = -2.0;
  /* Only the diagonal is set; the 0.0 expected of covar[0][1] after reading rests on a new
     subclass having zeros there. */
  Sp->covar[0][0] = 3.0;
  Sp->covar[1][1] = 4.0;
  CHECK(I_SigSetNClasses(&S) == 1);

  f = tmpfile();
  CHECK(f != NULL);
  if (f == NULL) return 1;
  I_WriteSigSet(f, &S);
  CHECK(!ferror(f));
  /* C requires a repositioning call between writing and reading the same stream; this one also
     puts the reader at the first byte. */
  rewind(f);
  I_ReadSigSet(f, &R);
  fclose(f);

  CHECK(R.nbands == 2);
  CHECK(strcmp(I_GetSigTitle(&R), "from C") == 0);
  CHECK(R.nclasses == 1);
  /* Guards the indexing: with a wrong count, classes[0] might not exist. */
  if (R.nclasses == 1) {
    CHECK(R.classes[0].classnum == 12);
    CHECK(strcmp(I_GetClassTitle(&R.classes[0]), "a class") == 0);
    CHECK(R.classes[0].nsubclasses == 1);
    if (R.classes[0].nsubclasses == 1) {
      const SubSig *T = &R.classes[0].subsigs[0];
      CHECK(T->pi == 0.5 && T->means[0] == 1.25 && T->means[1] == -2.0);
      CHECK(T->covar[0][0] == 3.0 && T->covar[0][1] == 0.0 && T->covar[1][1] == 4.0);
    }
  }
  gmmsig_sigset_release(&R);
  gmmsig_sigset_release(&S);
  return failures == 0 ? 0 : 1;
}
