// The thread-count rule: the CPUs of the process's affinity mask and what a request means.
#include "numerics/parallel/threads.h"

#include <sched.h>   // sched_getaffinity, CPU_COUNT
#include <unistd.h>  // sysconf

#include <cerrno>
#include <cstdlib>  // std::getenv, std::strtol

extern "C" int gmmsig_available_cpus(void) {
  long count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  if (count < 1) count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) return 1;
  return count > GMMSIG_MAX_THREADS ? GMMSIG_MAX_THREADS : static_cast<int>(count);
}

extern "C" int gmmsig_threads(int requested) {
  if (requested > 0) return requested > GMMSIG_MAX_THREADS ? GMMSIG_MAX_THREADS : requested;
  if (requested < 0) {
    requested = 0;  // every CPU unless the environment says otherwise
    if (const char *text = std::getenv("GMMSIG_NUM_THREADS")) {
      char *end = nullptr;
      errno = 0;
      const long value = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && errno == 0 && value >= 0 && value <= GMMSIG_MAX_THREADS)
        requested = static_cast<int>(value);
    }
    if (requested > 0) return requested;
  }
  return gmmsig_available_cpus();
}
