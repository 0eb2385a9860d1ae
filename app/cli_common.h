// Pieces shared by gmmfit and gmmclassify: exit statuses, input kinds, band lists, quiet reading
// and safe writing of signature-set files, and the in-process entries of both programs.
#ifndef GMMSIG_APP_CLI_COMMON_H
#define GMMSIG_APP_CLI_COMMON_H

#include <ostream>
#include <string>
#include <vector>

#include "sigset/sigset.h"

namespace gmmsig {

// Exit statuses of gmmfit and gmmclassify (1 is the library's out-of-memory exit).
enum ExitStatus {
  kExitOk = 0,
  kExitOutOfMemory = 1,
  kExitUsage = 2,   // bad command line
  kExitInput = 3,   // an input cannot be read or is refused (with file, line and column)
  kExitOutput = 4,  // an output cannot be written; nothing is left behind
};

// The text of the exit statuses, for --help.
extern const char *const kExitStatusHelp;

enum class InputKind { text, raster };

// "text", "raster" or "auto". Auto takes "-" and names ending in .txt, .csv, .tsv or .dat
// (any case) as text and everything else as a raster. false for any other word.
bool input_kind(const std::string &format, const std::string &path, InputKind *kind);

// Parses "1,2,5" into band numbers from 1 (each at most max_band, no repeats). false with *error.
bool parse_band_list(const std::string &text, int max_band, std::vector<int> *bands,
                     std::string *error);

// Reads a signature-set file into *set (which must own nothing), keeping the reader's progress
// lines off standard output. Refuses what is not a regular readable file, a set without bands or
// classes, and non-finite values. On false *set owns nothing and *error says why.
bool read_signature_file(const std::string &path, SigSet *set, std::string *error);

// Empties *set like I_DeallocSigSet and also releases its title and class titles, which that
// leaves alone. For sets whose titles this program alone holds.
void release_sigset(SigSet *set);

// Writes set to path so that the file appears whole or not at all. false with *error.
bool write_signature_file(const std::string &path, const SigSet &set, std::string *error);

// The programs, callable in-process: args without the program name; out and err take what the
// program would print on standard output and standard error. Return the exit status.
int gmmfit_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
int gmmclassify_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// Shared main: calls run with argv, catches everything, returns the status.
int tool_main(int argc, char **argv,
              int (*run)(const std::vector<std::string> &, std::ostream &, std::ostream &),
              const char *name);

}  // namespace gmmsig

#endif  // GMMSIG_APP_CLI_COMMON_H
