/* Signature-set text format: writing a SigSet as tagged text and reading such text back.
 * (Contract comments are completed by the module's implementation.) */
#ifndef GMMSIG_SIGSET_SIGFILE_H
#define GMMSIG_SIGSET_SIGFILE_H

#include <stdio.h> /* FILE */

#include "sigset/sigset.h"

#ifdef __cplusplus
extern "C" {
#endif

void I_WriteSigSet(FILE *fd, const SigSet *S);
void I_ReadSigSet(FILE *fd, SigSet *S);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_SIGSET_SIGFILE_H */
