// The rename of failing_rename.h.
#include "failing_rename.h"

#include <dlfcn.h>  // dlsym: the real rename behind the one below

#include <cerrno>
#include <cstdio>

std::string gmmsig::test::fail_rename_to;
std::function<void(const std::string &)> gmmsig::test::before_rename;

extern "C" int rename(const char *from, const char *to) noexcept {
  using Rename = int (*)(const char *, const char *);
  // RTLD_NEXT looks past this definition to the next one loaded, since calling rename by name here
  // would recurse; the lookup runs once.
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const std::string &suffix = gmmsig::test::fail_rename_to;
  const std::string target = to;
  if (gmmsig::test::before_rename) gmmsig::test::before_rename(target);
  // The size test keeps the subtraction from wrapping: a 3-character target with a 5-character
  // suffix goes to the real rename.
  if (!suffix.empty() && target.size() >= suffix.size() &&
      target.compare(target.size() - suffix.size(), std::string::npos, suffix) == 0) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}
