/* The preparation entry's header compiles as C. */
#include "classify/prepare.h"

int prepare_c_header_check(void);

int prepare_c_header_check(void) {
  int (*entry)(SigSet *, int, gmmsig_message_fn, void *) = gmmsig_prepare_sigset;
  return entry != 0 && GMMSIG_OK == 0;
}
