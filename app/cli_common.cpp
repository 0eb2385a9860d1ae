// Shared pieces of gmmfit and gmmclassify.
#include "app/cli_common.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>     // open
#include <sys/stat.h>  // stat
#include <unistd.h>    // dup, dup2

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>  // realpath, free
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <streambuf>
#include <vector>

#include "io/output_file/output_file.h"
#include "numerics/parallel/thread_pool.h"
#include "sigset/band_record.h"
#include "sigset/sigfile.h"
#include "storage/alloc_util.h"
#include "io/textio/band_list.h"

namespace gmmsig {

// Carries the two command-line tools from raw arguments to an exit status. The add_* functions
// bind options to fields of the caller, parse_command_line fills those fields, and resolve_input
// then derives the input kind and the separator byte that text_read_options copies, so they have
// to run in that order. Ordinary failures come back as a message in *error, while running out of
// memory travels as std::bad_alloc up to tool_main, which turns it into a status. Writing a
// signature set always goes through write_signature_stream, whether the caller commits the file
// itself or leaves that to write_signature_output. One flag is shared by the whole process:
// whether standard output was closed at the start.
const char *const kExitStatusHelp =
    "Exit status: 0 done; 1 out of memory; 2 bad command line; 3 an input cannot be read or is\n"
    "refused; 4 an output cannot be written (no partial output is left behind).\n";

namespace {

// Only the characters of s are folded to lower case, so suffix has to be given in lower case. The
// folding covers A to Z alone and does not depend on the locale. A name that is nothing but the
// suffix, such as ".txt", matches too.
bool ends_with_ci(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool input_kind(const std::string &format, const std::string &path, InputKind *kind) {
  if (format == "text") {
    *kind = InputKind::text;
  } else if (format == "raster") {
    *kind = InputKind::raster;
  } else if (format == "auto") {
    // The choice rests on the name alone and the file is not opened: "Scene.TXT" is text, while
    // "samples" without an extension is a raster unless --input-format says otherwise.
    const bool text = path == "-" || ends_with_ci(path, ".txt") || ends_with_ci(path, ".csv") ||
                      ends_with_ci(path, ".tsv") || ends_with_ci(path, ".dat");
    *kind = text ? InputKind::text : InputKind::raster;
  } else {
    return false;
  }
  return true;
}

InputOptionSet add_input_options(CLI::App &app, InputOptions *input,
                                 const std::string &class_column_help,
                                 const std::string &weight_column_help) {
  InputOptionSet declared;
  app.add_option("INPUT", input->path,
                 "samples: delimited text (- for standard input), or a raster")
      ->required();
  // capture_default_str puts the value format holds now into the help, so *input must already have
  // its defaults when the options are declared.
  app.add_option("--input-format", input->format,
                 "text, raster, or auto (.txt .csv .tsv .dat and - are text)")
      ->check(CLI::IsMember({"auto", "text", "raster"}))
      ->capture_default_str();
  declared.class_column = app.add_option("--class-column", input->class_column, class_column_help);
  declared.weight_column =
      app.add_option("--weight-column", input->weight_column, weight_column_help);
  declared.bands =
      app.add_option("--bands", input->bands, "raster: bands to use, e.g. 1-3,5 (default: all)");
  const TableOptionSet table =
      add_table_options(app, &input->header, &input->skip_lines, &input->separator);
  declared.header = table.header;
  declared.skip_lines = table.skip_lines;
  declared.separator = table.separator;
  return declared;
}

TableOptionSet add_table_options(CLI::App &app, bool *header, long *skip_lines,
                                 std::string *separator) {
  TableOptionSet declared;
  declared.header = app.add_flag(
      "--header", *header,
      "text: the first line read is a header of column names even when it holds a number "
      "(default: a header only when none of its fields is a number)");
  // A value outside the range fails inside the parse, so it ends as a usage error in
  // parse_command_line and is never seen by the reader.
  declared.skip_lines =
      app.add_option("--skip-lines", *skip_lines,
                     "text: lines at the start not read at all, whatever they hold (line numbers "
                     "in messages still count them)")
          ->check(CLI::Range(0L, 2147483647L));
  declared.separator = app.add_option(
      "--separator", *separator,
      "text: the one character between fields (such as ';', '|', tab; blanks around a field are "
      "not part of it); default: blanks, tabs or one comma");
  return declared;
}

TextReadOptions text_read_options(const InputOptions &input) {
  TextReadOptions options;
  options.header = input.header;
  options.skip_lines = input.skip_lines;
  options.separator = input.separator_byte;
  return options;
}

namespace {

// "--a", "--a and --b", "--a, --b and --c" of the options given.
std::string given_names(const std::vector<const CLI::Option *> &options, std::size_t *count) {
  // Options that are null or were not on the command line drop out here, so callers can pass every
  // candidate without checking first.
  std::vector<std::string> names;
  for (const CLI::Option *o : options)
    if (option_given(o)) names.push_back(o->get_name());
  *count = names.size();
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined by " and ", the earlier ones by a comma: with three names, i = 1
    // gives ", " (2 is not 3) and i = 2 gives " and ".
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

int parse_command_line(CLI::App &app, const std::vector<std::string> &args, std::ostream &out,
                       std::ostream &err) {
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them reversed
    app.parse(reversed);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports --help and --version as parse errors too, with exit code 0. exit prints the
    // matching text and returns the code; the library's various nonzero codes are folded into the
    // single kExitUsage.
    const int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }
  return -1;
}

// The check admits nothing below 0, so a user cannot type the starting value -1, and it stays a
// reliable mark of "not given".
CLI::Option *add_threads_option(CLI::App &app, int *threads) {
  return app
      .add_option("--threads", *threads,
                  "threads to use; 0 = every core the process may use (default: "
                  "GMMSIG_NUM_THREADS when set, else every core)")
      ->check(CLI::Range(0, GMMSIG_MAX_THREADS));
}

int program_threads(int option) { return gmmsig_threads(option); }

namespace {

// path with its directory's symbolic links followed, and the last component's too: a link is
// replaced by its target, also when the target does not exist yet. path itself when the directory
// is missing.
std::string resolved(const std::string &path, int links_left = 40) {
  const std::size_t slash = path.rfind('/');
  // The slash stays in dir so that a file directly under the root, "/x", gives the directory "/"
  // and not an empty string.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the directory is passed to realpath, because the last component may be an output that
  // does not exist yet, for which realpath would fail. With a null second argument it allocates
  // the result, which is freed once copied.
  char *real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return path;
  const std::string real_dir = real;
  std::free(real);
  std::string out = real_dir == "/" ? "/" + name : real_dir + "/" + name;
  // links_left ends the recursion for links that point at each other: after 40 steps the path
  // reached so far is returned. A path ending in a slash, "." or ".." has no last component that
  // could be read as a link.
  if (name.empty() || name == "." || name == ".." || links_left == 0) return out;
  std::vector<char> target(4096);
  const ssize_t n = readlink(out.c_str(), target.data(), target.size());
  // readlink fails for a name that is missing or is no link, and then out is already the answer.
  // It also adds no terminating null and cuts long targets silently, so a result that fills the
  // buffer is not used as a target.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return out;
  std::string next(target.data(), static_cast<std::size_t>(n));
  // A relative target counts from the directory that holds the link, not from the working
  // directory: /data/out pointing to run/a.sig becomes /data/run/a.sig.
  if (next[0] != '/') next = real_dir + "/" + next;
  return resolved(next, links_left - 1);
}

}  // namespace

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  // stat follows symbolic links, and device plus inode identify the file itself, so two hard links
  // to one file compare equal although their paths differ.
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // Reached when at least one path cannot be examined, typically an output not created yet; then
  // only the resolved spelling can be compared.
  return resolved(a) == resolved(b);
}

bool distinct_files(const std::vector<NamedPath> &inputs, const std::vector<NamedPath> &outputs,
                    std::string *error) {
  // Inputs are compared with outputs but not with each other, so reading one file under two names
  // is accepted. The first clash found ends the check.
  const auto used = [](const NamedPath &p) { return !p.second.empty() && p.second != "-"; };
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!used(outputs[i])) continue;
    for (const NamedPath &in : inputs) {
      if (used(in) && same_file(in.second, outputs[i].second)) {
        *error = in.first + " " + in.second + " and " + outputs[i].first + " " + outputs[i].second +
                 " are the same file";
        return false;
      }
    }
    // Looking only at outputs before i visits each pair once and never compares an output with
    // itself.
    for (std::size_t j = 0; j < i; ++j) {
      if (used(outputs[j]) && same_file(outputs[j].second, outputs[i].second)) {
        *error = outputs[j].first + " " + outputs[j].second + " and " + outputs[i].first + " " +
                 outputs[i].second + " are the same file";
        return false;
      }
    }
  }
  return true;
}

bool option_given(const CLI::Option *option) { return option != nullptr && option->count() > 0; }

bool resolve_separator(const CLI::Option *declared, const std::string &text, char *byte,
                       std::string *error) {
  *byte = 0;
  // An option given as an empty string and one not given both leave text empty; only the count
  // kept in declared tells them apart.
  if (option_given(declared) && text.empty()) {
    *error = "--separator: give one character (or tab or space)";
    return false;
  }
  if (text.empty()) return true;
  // The second form is two characters, a backslash and a t, which would otherwise be refused as
  // too long.
  if (text == "tab" || text == "\\t") {
    *byte = '\t';
  } else if (text == "space") {
    *byte = ' ';
  } else if (text.size() == 1) {
    *byte = text[0];
  } else {
    *error = "--separator: '" + text + "' is not one character (or tab or space)";
    return false;
  }
  if (!text_separator_allowed(*byte)) {
    // Plain char may be signed, and a byte from 0x80 up would then give a negative index into hex.
    // As unsigned, 0xe9 splits into 14 and 9 and is shown as \xe9.
    const unsigned char u = static_cast<unsigned char>(*byte);
    static const char hex[] = "0123456789abcdef";
    const std::string shown =
        u >= 0x20 && u < 0x7f ? text : std::string("\\x") + hex[u >> 4] + hex[u & 15];
    *error = "--separator: '" + shown +
             "' cannot separate fields: it is part of numbers, quotes or comments (a letter, a "
             "digit, '\"', '#', '.', '+' or '-'), or not printable";
    *byte = 0;
    return false;
  }
  return true;
}

bool resolve_input(InputOptions *input, const InputOptionSet &declared,
                   const std::vector<const CLI::Option *> &text_only,
                   const std::vector<const CLI::Option *> &raster_only, std::string *error) {
  // The kind comes first because it decides below which options are out of place.
  if (!input_kind(input->format, input->path, &input->kind)) {
    *error = "--input-format: '" + input->format + "' is not text, raster or auto";
    return false;
  }
  input->bands_given = option_given(declared.bands);
  // The separator is judged before the kind, so an unusable one is reported as such even when the
  // input is a raster.
  if (!resolve_separator(declared.separator, input->separator, &input->separator_byte, error))
    return false;
  std::vector<const CLI::Option *> misplaced;
  const char *kind_name;
  // misplaced collects the options of the other kind, and kind_name names the kind they belong to,
  // not the kind of this input: for a raster with --header the message reads "--header applies to
  // text input only".
  if (input->kind == InputKind::raster) {
    misplaced = {declared.class_column, declared.weight_column, declared.header,
                 declared.skip_lines, declared.separator};
    misplaced.insert(misplaced.end(), text_only.begin(), text_only.end());
    kind_name = "text";
  } else {
    misplaced = {declared.bands};
    misplaced.insert(misplaced.end(), raster_only.begin(), raster_only.end());
    kind_name = "raster";
  }
  std::size_t count = 0;
  const std::string names = given_names(misplaced, &count);
  if (count == 0) return true;
  *error = names + (count == 1 ? " applies to " : " apply to ") + kind_name + " input only";
  return false;
}

bool parse_band_list(const std::string &text, int max_band, std::vector<int> *bands,
                     std::string *error) {
  return parse_band_ranges(text, max_band, bands, error);
}

bool read_signature_file(const std::string &path, SigSet *set, std::string *error) {
  // Done before the first check, so that the early returns leave the caller an empty set.
  I_InitSigSet(set);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  // Opening a directory for reading can succeed and fail only at the first read, so it is caught
  // here to give the reason plainly.
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": cannot open: Is a directory";
    return false;
  }
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  // The reader's "get_class" lines are dropped (a null callback): they would mix with a
  // program's own output.
  const int read_status = gmmsig_read_sigset(f, set, nullptr, nullptr);
  // The stream is closed before the status is looked at, so the throw below does not leave it
  // open.
  std::fclose(f);
  if (read_status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
  std::string why;
  // The order matters: the values are scanned only after the reader has succeeded and the band and
  // class counts are known to be positive.
  if (read_status == GMMSIG_REJECTED) {
    why = "not a signature-set file: a word, number or title longer than " +
          std::to_string(GMMSIG_READ_MAX_WORD) + " bytes";
  } else if (read_status != GMMSIG_OK) {
    why = "cannot read";
  } else if (set->nbands < 1) {
    why = "not a signature-set file: no positive \"nbands:\"";
  } else if (set->nclasses < 1) {
    why = "not a signature-set file: no class";
  } else {
    const int nb = set->nbands;
    // Testing why in both loop conditions stops the scan at the first bad subclass. Class and
    // subclass are counted from 1 in the message, so c = 0, s = 1 reads "class 1 subclass 2".
    for (int c = 0; c < set->nclasses && why.empty(); ++c) {
      const ClassSig &cls = set->classes[c];
      for (int s = 0; s < cls.nsubclasses && why.empty(); ++s) {
        const SubSig &sub = cls.subsigs[s];
        bool finite = std::isfinite(sub.pi);
        for (int i = 0; i < nb; ++i) {
          finite = finite && std::isfinite(sub.means[i]);
          for (int j = 0; j < nb; ++j) finite = finite && std::isfinite(sub.covar[i][j]);
        }
        if (!finite)
          why = "class " + std::to_string(c + 1) + " subclass " + std::to_string(s + 1) +
                " has a value that is not a finite number";
      }
    }
  }
  if (why.empty()) return true;
  *error = path + ": " + why;
  // Whatever was read before the refusal is released here, so a caller must not use the set after
  // false.
  release_sigset(set);
  return false;
}

void release_sigset(SigSet *set) { gmmsig_sigset_release(set); }

bool write_signature_file(const std::string &path, const SigSet &set, std::string *error) {
  OutputFile out(path);
  if (!out.open()) {
    *error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  return write_signature_output(out, set, error);
}

bool write_signature_stream(OutputFile &out, const SigSet &set, const FittedBands &bands,
                            std::string *error) {
  GmmsigBandRecord record;
  gmmsig_band_record_init(&record);
  std::vector<const char *> descriptions;
  // The pointers refer to the strings inside bands, which must stay unchanged until the record has
  // been set.
  for (const std::string &d : bands.descriptions) descriptions.push_back(d.c_str());
  // No positions means no record at all. Descriptions are passed only when there is one for each
  // position; with 3 positions and 2 descriptions the record gets none rather than a shifted list.
  const int made =
      bands.positions.empty()
          ? GMMSIG_OK
          : gmmsig_band_record_set(
                &record, static_cast<int>(bands.positions.size()), bands.positions.data(),
                descriptions.size() == bands.positions.size() ? descriptions.data() : nullptr);
  if (made == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
  // Every number in its shortest exact form, so the file holds the model bit for bit.
  const bool ok =
      made == GMMSIG_OK && gmmsig_write_sigset_exact(out.stream(), &set) == GMMSIG_OK &&
      (bands.positions.empty() || gmmsig_band_record_write(out.stream(), &record) == GMMSIG_OK) &&
      out.close_stream();
  gmmsig_band_record_release(&record);
  if (!ok) *error = out.path() + ": cannot write: " + std::strerror(errno);
  return ok;
}

int recorded_source_bands(const std::string &sig_path, int nbands, const std::string &source_name,
                          int source_nbands, const std::vector<std::string> &source_descriptions,
                          std::vector<int> *bands, std::string *notes, std::string *error) {
  std::FILE *f = std::fopen(sig_path.c_str(), "r");
  if (f == nullptr) return 0;  // read a moment ago: nothing to record then
  GmmsigBandRecord record;
  gmmsig_band_record_init(&record);
  std::string texts;
  // The callback has no captures, so it converts to a plain function pointer; the string it
  // appends to travels through the user argument.
  const int status = gmmsig_band_record_read(
      f, nbands, &record,
      [](void *user, const char *text) { static_cast<std::string *>(user)->append(text); }, &texts);
  std::fclose(f);
  if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
  // Notes are handed over before the status is judged, so the reason for ignoring a record still
  // reaches the caller when the result is 0.
  if (!texts.empty()) *notes += sig_path + ": " + texts;
  if (status != GMMSIG_OK || record.nbands == 0) {
    gmmsig_band_record_release(&record);
    return 0;
  }
  std::vector<const char *> descriptions;
  for (const std::string &d : source_descriptions) descriptions.push_back(d.c_str());
  // The match fills a separate list, and *bands is assigned only on success, so a refusal leaves
  // the caller's list as it was.
  std::vector<int> chosen(static_cast<std::size_t>(record.nbands));
  std::string message;
  const int matched = gmmsig_band_record_match(
      &record, source_nbands,
      static_cast<int>(descriptions.size()) == source_nbands ? descriptions.data() : nullptr,
      source_name.c_str(), sig_path.c_str(), chosen.data(),
      [](void *user, const char *text) { static_cast<std::string *>(user)->append(text); },
      &message);
  // The record is no longer needed once matched, and releasing it here covers the throw, the
  // refusal and the success alike.
  gmmsig_band_record_release(&record);
  if (matched == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
  if (matched != GMMSIG_OK) {
    *error = message;
    return -1;
  }
  *bands = chosen;
  return 1;
}

bool write_signature_output(OutputFile &out, const SigSet &set, std::string *error) {
  // An empty FittedBands has no positions, which makes the stream writer leave out the band
  // record. Commit is reached only after the stream has been written and closed without error.
  if (!write_signature_stream(out, set, FittedBands(), error)) return false;
  if (!out.commit()) {
    *error = out.path() + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// Set at most once, by open_standard_descriptors; before that call it is false whatever the state
// of descriptor 1.
bool standard_output_was_closed = false;

// Standard output of a process started with descriptor 1 closed: takes nothing, and remembers
// that something was meant for it.
class ClosedOutput : public std::streambuf {
 public:
  bool used() const { return used_; }

 protected:
  // The class sets up no buffer, so even a single character arrives here at once. Returning
  // end-of-file makes the ostream record the failure, and used_ keeps the fact for tool_main.
  int_type overflow(int_type) override {
    used_ = true;
    return traits_type::eof();
  }
  // Reporting 0 characters taken marks the stream as failed, in the same way as overflow does for
  // single characters.
  std::streamsize xsputn(const char *, std::streamsize) override {
    used_ = true;
    return 0;
  }

 private:
  bool used_ = false;
};

}  // namespace

bool standard_output_closed() { return standard_output_was_closed; }

void open_standard_descriptors() {
  // Going upwards matters: each lower descriptor has been dealt with before the next one is
  // opened.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Noted before the open below, since afterwards descriptor 1 looks like any other open one.
    if (fd == STDOUT_FILENO) standard_output_was_closed = true;
    // open gives the lowest free descriptor, which is fd since those below it are open.
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // When a different number comes back, the descriptor is copied to fd and the spare one closed,
    // so nothing extra stays open.
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

int tool_main(int argc, char **argv,
              int (*run)(const std::vector<std::string> &, std::ostream &, std::ostream &),
              const char *name) {
  // This has to come before anything opens a file, or that file could be given number 0, 1 or 2
  // and receive what is meant for a standard stream.
  open_standard_descriptors();
  remove_outputs_on_signals();
  try {
    // The first argument is the program name and is skipped; with argc 0 there is none, and the
    // range is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (standard_output_closed()) {
      // What is meant for standard output would go to /dev/null: a run that writes there fails.
      ClosedOutput closed;
      std::ostream out(&closed);
      const int status = run(args, out, std::cerr);
      // A run that wrote nothing to standard output, for example one that only fills a named file,
      // keeps its own status even though the descriptor was closed.
      if (!closed.used()) return status;
      std::cerr << name << ": standard output is closed: what was meant for it is lost\n";
      return status == kExitOk ? kExitOutput : status;
    }
    const int status = run(args, std::cout, std::cerr);
    // Output may still sit in the buffer, and a full disk may show only when it is flushed, so the
    // stream is tested after the flush. A failure here replaces the status that run returned.
    std::cout.flush();
    if (!std::cout) {
      std::cerr << name << ": cannot write to standard output\n";
      return kExitOutput;
    }
    return status;
  } catch (const std::bad_alloc &) {
    std::cerr << "Out Of Memory\n";
    return kExitOutOfMemory;
  } catch (const std::exception &e) {
    std::cerr << name << ": " << e.what() << "\n";
  } catch (...) {
    std::cerr << name << ": unexpected failure\n";
  }
  // Both handlers for unexpected exceptions fall through to here, so they share the status of a
  // refused input.
  return kExitInput;
}

}  // namespace gmmsig
