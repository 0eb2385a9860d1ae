/* Keeps the BLAS that GDAL brings into a program (GDAL -> Armadillo -> BLAS/LAPACK, OpenBLAS where
 * it is installed) from starting threads. OpenBLAS starts one thread per usable CPU in its library
 * constructor, before main: under a low RLIMIT_NPROC it raises SIGINT when a thread cannot start,
 * and where they start they spin. No program of gmmsig calls BLAS, so it needs none of them.
 *
 * An environment variable set in main, or even in a constructor of the program, comes too late; one
 * set in the program's preinit function is undone when the C library's own initialiser installs the
 * stack's environment again. What a BLAS cannot miss is the set of CPUs the process may run on: it
 * starts at most one thread per usable CPU. So while the shared libraries' initialisers run, the
 * process may use one CPU only, and the program's first constructor gives back the set it had:
 *   - narrow_cpus runs from .preinit_array, before the initialiser of any shared library;
 *   - restore_cpus is the program's first constructor, after every shared library's initialiser
 *     and before main.
 * The user's OPENBLAS_NUM_THREADS is neither read nor changed: whatever it says, no BLAS thread is
 * useful here. A process whose CPU set cannot be read (more CPUs than a cpu_set_t holds) is left as
 * it is.
 *
 * .preinit_array exists in executables only; this file is added to every executable that links
 * rasterio (never to a shared library such as the Python extension) by rasterio's CMakeLists.txt.
 */
#define _GNU_SOURCE
#include <sched.h> /* sched_getaffinity, sched_setaffinity, CPU_* */

static cpu_set_t saved_cpus;
static int narrowed;

static void narrow_cpus(int argc, char **argv, char **envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  if (sched_getaffinity(0, sizeof saved_cpus, &saved_cpus) != 0 || CPU_COUNT(&saved_cpus) < 2)
    return;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved_cpus)) {
      CPU_SET(cpu, &one);
      break;
    }
  narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
}

/* Priority 101, the first that programs may use: before the constructors of gmmsig's own code. */
__attribute__((constructor(101))) static void restore_cpus(void) {
  if (narrowed) sched_setaffinity(0, sizeof saved_cpus, &saved_cpus);
  narrowed = 0;
}

__attribute__((section(".preinit_array"),
               used)) static void (*const narrow_entry)(int, char **, char **) = narrow_cpus;
