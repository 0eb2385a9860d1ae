// Uses the installed gmmsig: builds a set, writes it, reads it back. Exit status 0 when the set
// read equals the set written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "gmmsig.h"

int main() {
  SigSet S;
  I_InitSigSet(&S);
  I_SigSetNBands(&S, 1);
  I_SetSigTitle(&S, "installed");
  ClassSig *C = I_NewClassSig(&S);
  SubSig *Sp = I_NewSubSig(&S, C);
  Sp->pi = 1.0;
  Sp->means[0] = 2.5;
  Sp->covar[0][0] = 0.75;

  std::FILE *f = std::tmpfile();
  if (f == nullptr) return 1;
  I_WriteSigSet(f, &S);
  std::rewind(f);
  SigSet R;
  I_ReadSigSet(f, &R);
  std::fclose(f);

  const bool same = R.nbands == 1 && std::strcmp(I_GetSigTitle(&R), "installed") == 0 &&
                    R.nclasses == 1 && R.classes[0].nsubclasses == 1 &&
                    R.classes[0].subsigs[0].means[0] == 2.5 &&
                    R.classes[0].subsigs[0].covar[0][0] == 0.75;
  gmmsig_sigset_release(&S);
  gmmsig_sigset_release(&R);
  std::puts(same ? "consumer: ok" : "consumer: the set read differs");
  return same ? 0 : 1;
}
