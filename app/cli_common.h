// Pieces shared by gmmfit and gmmclassify: exit statuses, input kinds and the input options (with
// the text reader's settings), band lists, quiet reading and safe writing of signature-set files,
// and the in-process entries of both programs.
#ifndef GMMSIG_APP_CLI_COMMON_H
#define GMMSIG_APP_CLI_COMMON_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sigset/sigset.h"
#include "io/textio/sample_reader.h"  // TextReadOptions

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace gmmsig {

class OutputFile;

// Exit statuses of gmmfit and gmmclassify (1 is the library's out-of-memory exit).
enum ExitStatus {
  kExitOk = 0,
  kExitOutOfMemory = 1,
  kExitUsage = 2,   // bad command line
  kExitInput = 3,   // an input cannot be read or is refused (with file, line and field)
  kExitOutput = 4,  // an output cannot be written; nothing is left behind
};

// The text of the exit statuses, for --help.
extern const char *const kExitStatusHelp;

enum class InputKind { text, raster };

// "text", "raster" or "auto". Auto takes "-" and names ending in .txt, .csv, .tsv or .dat
// (any case) as text and everything else as a raster. false for any other word.
bool input_kind(const std::string &format, const std::string &path, InputKind *kind);

// The input options both programs take, declared once by add_input_options.
struct InputOptions {
  std::string path;                    // INPUT: delimited text ("-" standard input) or a raster
  std::string format = "auto";         // --input-format
  std::string class_column;            // --class-column (text)
  std::string weight_column;           // --weight-column (text)
  std::string bands;                   // --bands (raster)
  bool bands_given = false;            // --bands was given (an empty list is then an error)
  bool header = false;                 // --header (text)
  long skip_lines = 0;                 // --skip-lines (text)
  std::string separator;               // --separator (text): as written; empty for the default
  InputKind kind = InputKind::raster;  // set by resolve_input
  char separator_byte = 0;             // set by resolve_input from separator (0: the default)
};

// The options add_input_options declared; valid while their CLI::App lives.
struct InputOptionSet {
  CLI::Option *class_column = nullptr, *weight_column = nullptr, *bands = nullptr;
  CLI::Option *header = nullptr, *skip_lines = nullptr, *separator = nullptr;
};

// The table options of every program that reads delimited text (docs/textio.md).
struct TableOptionSet {
  CLI::Option *header = nullptr, *skip_lines = nullptr, *separator = nullptr;
};

// Declares --header, --skip-lines and --separator on app, stored into the pointed-to values (which
// must outlive the parse); their help starts "text:".
TableOptionSet add_table_options(CLI::App &app, bool *header, long *skip_lines,
                                 std::string *separator);

// The byte that --separator (declared, may be null) gave as text: one character, or the word "tab"
// (or "\t", as a shell passes it unquoted) for a tab, "space" for a blank; 0 for the default when
// the option was not given. false with *error (a command-line error) for an empty value, several
// characters, or a byte that cannot separate fields (see text_separator_allowed).
bool resolve_separator(const CLI::Option *declared, const std::string &text, char *byte,
                       std::string *error);

// Declares INPUT (positional, required), --input-format, --class-column, --weight-column, --bands
// and the table options (add_table_options) on app, stored into *input (which
// must outlive the parse). The help of the two text columns says what the program does with them.
InputOptionSet add_input_options(CLI::App &app, InputOptions *input,
                                 const std::string &class_column_help,
                                 const std::string &weight_column_help);

// After parsing, while app lives: sets input->kind from the format and the path (see input_kind),
// bands_given and separator_byte, and refuses every option given for the other kind:
// --class-column, --weight-column, --header, --skip-lines, --separator and text_only for rasters,
// --bands and raster_only for text. false with *error such as "--bands applies to raster input
// only" (naming the options given), or a --separator that cannot separate fields; both are
// command-line errors.
bool resolve_input(InputOptions *input, const InputOptionSet &declared,
                   const std::vector<const CLI::Option *> &text_only,
                   const std::vector<const CLI::Option *> &raster_only, std::string *error);

// The text reader's settings that the input options give: header, skip_lines and separator
// (after resolve_input). Columns are left to the program, which knows what it reads.
TextReadOptions text_read_options(const InputOptions &input);

// Parses args (without the program name) with app. Returns -1 when the program should go on, else
// the status to exit with: kExitOk after --help or --version (their text on out), kExitUsage after
// an error (its text on err).
int parse_command_line(CLI::App &app, const std::vector<std::string> &args, std::ostream &out,
                       std::ostream &err);

// Declares --threads on app into *threads, which must start at -1 (not given).
CLI::Option *add_threads_option(CLI::App &app, int *threads);

// The thread count a program uses, by the library's rule (numerics/parallel/threads.h): --threads
// when given (0 = every core the process may use), else the default (GMMSIG_NUM_THREADS when set
// and valid, else every core).
int program_threads(int option);

// Whether the two paths name one file: the same file when both exist, else the same path once
// symbolic links are followed, in the directories and in the last component (a link whose target
// does not exist yet stands for that target).
bool same_file(const std::string &a, const std::string &b);

// A path of the command line and what the messages call it ("OUTPUT", "--posterior").
typedef std::pair<std::string, std::string> NamedPath;

// Refuses, before any work, a command line where an output is one file (same_file) with an input
// or with another output; empty paths and "-" (a standard stream) are left out. false with
// *error such as "INPUT scene.tif and OUTPUT scene.tif are the same file" (a command-line error).
bool distinct_files(const std::vector<NamedPath> &inputs, const std::vector<NamedPath> &outputs,
                    std::string *error);

// Whether option (which may be null) was on the command line, even with an empty value.
bool option_given(const CLI::Option *option);

// Band numbers from 1 of a list such as "1-3,5", as parse_band_ranges (io/textio/band_list.h) reads
// it: each at most max_band, no repeats, an empty list refused. false with *error.
bool parse_band_list(const std::string &text, int max_band, std::vector<int> *bands,
                     std::string *error);

// Reads a signature-set file into *set (which must own nothing); the reader's "get_class" lines
// are dropped. Running out of memory throws std::bad_alloc. Refuses what is not a regular readable
// file, a set without bands or classes, and non-finite values. On false *set owns nothing and
// *error says why.
bool read_signature_file(const std::string &path, SigSet *set, std::string *error);

// Empties *set like I_DeallocSigSet and also releases its title and class titles, which that
// leaves alone. For sets whose titles this program alone holds.
void release_sigset(SigSet *set);

// Writes set to path so that the file appears whole or not at all, every number in the shortest
// form that reads back to the same double (gmmsig_write_sigset_exact). false with *error.
bool write_signature_file(const std::string &path, const SigSet &set, std::string *error);

// The bands a set is fitted on: their positions in the source (band or column numbers from 1)
// and descriptions ("" for none), for the set's band record (sigset/band_record.h).
struct FittedBands {
  std::vector<int> positions;
  std::vector<std::string> descriptions;
};

// Writes set into out, opened already (so that a program learns that it can write there before
// its work), every number in the shortest form that reads back to the same double, with the band
// record of bands after the set (none when bands is empty), and closes the stream without
// committing: the file goes into place with the run's other outputs (commit_outputs). false with
// *error ("path: cannot write: why").
bool write_signature_stream(OutputFile &out, const SigSet &set, const FittedBands &bands,
                            std::string *error);

// write_signature_stream without band record, then out committed alone.
bool write_signature_output(OutputFile &out, const SigSet &set, std::string *error);

// The source's bands for the set read from sig_path when the user gives none: the bands the file
// records (sigset/band_record.h), where the source has them and its descriptions (one per source
// band, or none) do not contradict them. 1 with *bands set; 0 when the file records none (*bands
// untouched); -1 with *error naming the band, the source and the set. A record that is not well
// formed is ignored: its note goes to *notes ("path: band record ignored: why", one per line).
int recorded_source_bands(const std::string &sig_path, int nbands, const std::string &source_name,
                          int source_nbands, const std::vector<std::string> &source_descriptions,
                          std::vector<int> *bands, std::string *notes, std::string *error);

// Makes descriptors 0, 1 and 2 valid: each one that is closed is opened on /dev/null, so that no
// file a program opens later takes the place of a standard stream.
void open_standard_descriptors();

// Whether descriptor 1 was closed when open_standard_descriptors() ran: a program whose output
// goes to standard output then fails with kExitOutput before any work ("standard output is
// closed"), since that output would be lost.
bool standard_output_closed();

// Shared main: first open_standard_descriptors() and remove_outputs_on_signals() (a run ended by
// SIGINT, SIGTERM, SIGHUP or SIGQUIT leaves no private directory), then calls run with argv,
// catches everything, returns the status. When standard output was closed, run gets a stream that
// takes nothing, and a run that wrote to it ends with kExitOutput (its own status when that is a
// failure already).
int tool_main(int argc, char **argv,
              int (*run)(const std::vector<std::string> &, std::ostream &, std::ostream &),
              const char *name);

}  // namespace gmmsig

#endif  // GMMSIG_APP_CLI_COMMON_H
