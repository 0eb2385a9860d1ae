// gmmaccuracy: accuracy assessment of a classification against reference labels. The program's
// logic is callable in-process, as the other programs' are (app/cli_common.h).
#ifndef GMMSIG_APP_GMMACCURACY_H
#define GMMSIG_APP_GMMACCURACY_H

#include <ostream>
#include <string>
#include <vector>

namespace gmmsig {

// args without the program name; out and err take what the program prints on standard output and
// standard error. Returns the exit status (those of app/cli_common.h).
int gmmaccuracy_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMACCURACY_H
