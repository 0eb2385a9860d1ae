/* The one thread-count rule of gmmsig: what a requested count means, the default when none is
 * given, and the caps. The library's contexts, batch scoring and preparation, the programs'
 * --threads, the Python package and any other host resolve a request through gmmsig_threads, so
 * that every front end means the same by the same number. Thread counts never change a result.
 */
#ifndef GMMSIG_PARALLEL_THREADS_H
#define GMMSIG_PARALLEL_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The request that asks for the default. */
#define GMMSIG_THREADS_DEFAULT (-1)
/* The most threads a request resolves to, and the largest value GMMSIG_NUM_THREADS and the
 * programs' --threads accept. */
#define GMMSIG_MAX_THREADS 4096
/* The most threads one step of work (an EM step, a batch of scores) is split among; a larger pool
 * leaves the rest of its workers out of that step. */
#define GMMSIG_MAX_STEP_THREADS 256

/* CPUs in the calling process's affinity mask: at least 1, the online CPU count where the mask
 * cannot be read, at most GMMSIG_MAX_THREADS. */
int gmmsig_available_cpus(void);

/* The thread count a request means:
 *   requested > 0: that many, at most GMMSIG_MAX_THREADS;
 *   requested == 0: every CPU the process may use (gmmsig_available_cpus());
 *   requested < 0 (GMMSIG_THREADS_DEFAULT): the default, which is GMMSIG_NUM_THREADS when that is
 *     set to a whole decimal number from 0 to GMMSIG_MAX_THREADS (leading blanks allowed; 0 as
 *     above), and every CPU the process may use otherwise (unset, empty, negative, too large or
 *     followed by other characters).
 * The environment is read at each call. Always at least 1. */
int gmmsig_threads(int requested);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_PARALLEL_THREADS_H */
