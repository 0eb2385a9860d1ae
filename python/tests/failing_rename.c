/* A rename that fails as a failing disk would (EIO) onto a target whose path ends with the text
   of GMMSIG_FAIL_RENAME_TO, for the package's tests of outputs committed together: loaded into a
   child interpreter with LD_PRELOAD, it takes the place of the C library's rename. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (real == NULL) *(void **)(&real) = dlsym(RTLD_NEXT, "rename");
  const char *suffix = getenv("GMMSIG_FAIL_RENAME_TO");
  const size_t n = suffix != NULL ? strlen(suffix) : 0, m = strlen(to);
  if (n > 0 && m >= n && strcmp(to + m - n, suffix) == 0) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}
