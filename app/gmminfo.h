// gmminfo: what a signature-set file holds (classes, numbers, titles, subclasses with their
// weights, the bands it was fitted on, and the condition number of every covariance), as text
// or JSON. The program's logic is callable in-process, as the other programs' are.
#ifndef GMMSIG_APP_GMMINFO_H
#define GMMSIG_APP_GMMINFO_H

#include <ostream>
#include <string>
#include <vector>

namespace gmmsig {

// args without the program name; out and err take what the program prints on standard output and
// standard error. Returns the exit status (those of app/cli_common.h).
int gmminfo_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMINFO_H
