// Exhaustion tests: a child process's address space limited to what it maps now plus some room,
// so that the next large request fails; and whether the build allows it at all.
#ifndef GMMSIG_TESTS_ADDRESS_LIMIT_H
#define GMMSIG_TESTS_ADDRESS_LIMIT_H

#include <sys/resource.h>  // setrlimit
#include <unistd.h>        // sysconf

#include <cstdio>

// AddressSanitizer reserves address space of its own, beyond any such limit.
#if defined(__SANITIZE_ADDRESS__)
#define GMMSIG_ADDRESS_LIMIT_WORKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GMMSIG_ADDRESS_LIMIT_WORKS 0
#endif
#endif
#ifndef GMMSIG_ADDRESS_LIMIT_WORKS
#define GMMSIG_ADDRESS_LIMIT_WORKS 1
#endif

namespace addresslimit {

// Limits the calling process's address space to its present size plus room bytes; false when
// that cannot be done.
inline bool limit_to_current_plus(unsigned long room) {
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  const bool read = statm != nullptr && std::fscanf(statm, "%lu", &pages) == 1;
  if (statm != nullptr) std::fclose(statm);
  if (!read) return false;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + room;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace addresslimit

#endif  // GMMSIG_TESTS_ADDRESS_LIMIT_H
