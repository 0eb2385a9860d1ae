// A rename that fails on demand, as a failing disk would, or runs a hook first, for the tests of
// outputs committed together: linking failing_rename.cpp into a test puts its rename in place of
// the C library's for the code linked into that test.
#ifndef GMMSIG_TESTS_FAILING_RENAME_H
#define GMMSIG_TESTS_FAILING_RENAME_H

#include <functional>
#include <string>

namespace gmmsig {
namespace test {

// Renames onto a target whose path ends with this text fail with EIO; empty: none fails.
extern std::string fail_rename_to;

// Called with the target before every rename (a signal sent between renames, say); empty: none.
extern std::function<void(const std::string &to)> before_rename;

}  // namespace test
}  // namespace gmmsig

#endif  // GMMSIG_TESTS_FAILING_RENAME_H
