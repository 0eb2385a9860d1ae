// Output files that appear whole or not at all, one by one or several together, shared by the
// programs.
//
// A regular output (existing or new) is written into a private directory that open() creates
// beside the file it replaces (".gmmsig-" and six random characters, mode 0700), under the
// output's own name, so that a writer that derives side files from that name (GDAL's
// "name.aux.xml") keeps them in there too and a name of any length the system allows can be
// written. Only once everything has been written, closed without error and forced to the disk does
// commit() (or commit_outputs() for the outputs of one run) move the file, and the side files
// named after it, into place and remove the directory: a failed run never leaves a truncated file,
// an output that is also the input is never lost, and of a run's outputs either all are replaced
// or none. Other outputs (a pipe, a terminal, a device) and every path under /dev or /proc, such
// as /dev/stdout or /dev/fd/N, which stand for open streams whatever they point at, are written
// directly (what is written to them cannot be taken back).
//
// An existing file that the user may not write (mode 0444, say) is refused at open() with EACCES,
// though its folder would let a rename replace it: the rule of writing a file in place, for every
// program (root may write any file). A write that fails reports its own reason at the commit
// ("No space left on device", "File too large"), never a generic input/output error.
//
// A program that calls remove_outputs_on_signals() has every private directory still open removed
// when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives; the signal is then raised again with its default
// action, so the process ends as the signal demands. During commit_outputs() the handler, on any
// thread, only records the signal, and the commit raises it again when its renames are over.
#ifndef GMMSIG_APP_OUTPUT_FILE_H
#define GMMSIG_APP_OUTPUT_FILE_H

#include <sys/types.h>  // mode_t

#include <cstdio>
#include <string>
#include <vector>

namespace gmmsig {

class OutputFile {
 public:
  // path: the output as the user gave it. Nothing is touched before open().
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  // Removes the private directory and everything in it (and closes the stream) unless commit()
  // succeeded.
  ~OutputFile();

  // Prepares the output. Symbolic links are followed, so the file a link points at is replaced and
  // the link stays. A regular or not yet existing target gets a private directory beside it and
  // an empty file of its name in there; any other target, and any path that is or leads through
  // /dev or /proc, is opened for writing directly, without truncation (a regular file behind
  // /dev/stdout keeps what the process wrote before). Returns false on failure with errno from the
  // failing call and nothing created; a second call after success returns true and changes
  // nothing.
  bool open();

  // The open stream, or null before open(), after close_stream() and after commit().
  std::FILE *stream() { return stream_; }

  // The path as given, and where the data goes: the file in the private directory for a regular
  // target, the path itself otherwise. A writer that opens the file by name calls close_stream()
  // first, writes to write_path(), and then calls commit().
  const std::string &path() const { return path_; }
  const std::string &write_path() const { return direct_ ? path_ : temp_; }
  bool direct() const { return direct_; }
  // The target with symbolic links followed (valid after open()).
  const std::string &target() const { return target_; }

  // Names a side file (the target's name followed by suffix, such as ".aux.xml") that describes
  // the target: when the writer leaves none in the private directory, commit() removes an
  // existing one beside the target, which would describe the old file. Call before commit().
  void replaces_side_file(const std::string &suffix) { side_suffixes_.push_back(suffix); }

  // Flushes the stream, forces the file's data to the disk, and closes it. Returns false if any
  // write to it, the flush or the close failed (errno kept); the private directory stays until
  // commit() or destruction, so the caller decides. A second call returns the first one's result.
  bool close_stream();

  // Finishes the output: commit_outputs() of this output alone.
  bool commit();

  struct Sink;  // the stream's file and its first write error (output_file.cpp)
  struct Undo;  // what installing changed (output_file.cpp)

 private:
  friend bool commit_outputs(const std::vector<OutputFile *> &outputs, std::string *failed);
  // Closes the stream (checking every write and the close) or, for a file written by name, forces
  // it to the disk; gives it and its side files their mode and forces the side files to the disk.
  bool stage_for_commit();
  // Moves the side files and then the file into place, the old ones kept in the private
  // directory and recorded in *undo.
  bool install(Undo *undo);
  static void undo(const Undo &undo);
  // Removes the private directory (with the old files) after a successful install.
  void finish();
  std::string backup_folder_name() const;
  void discard();

  std::string path_;
  std::string target_;  // path_ with symbolic links followed
  std::string stage_;   // the private directory while it exists, else empty
  std::string temp_;    // the file in it
  std::vector<std::string> side_suffixes_;
  std::vector<std::string> sides_;  // side files the writer left, found at staging
  std::FILE *stream_ = nullptr;
  Sink *sink_ = nullptr;  // owned by stream_
  bool direct_ = false;
  bool opened_ = false;
  bool committed_ = false;
  bool write_failed_ = false;
  int slot_ = -1;  // entry in the list of directories removed on a signal
  mode_t mode_ = 0;
};

// Commits the outputs of one run together: all replaced or none. First every output is completed:
// its stream closed with every write checked, or a file that a writer (GDAL) wrote and closed by
// name forced to the disk by path, each side file too, and all given their modes. Then the
// handled signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) wait while the outputs are renamed into place
// in the order given, each with its side files first; every replaced file is kept (linked, or
// renamed where links are not supported) in its output's private directory until the last rename
// and the folders' entries are on the disk. On a failure of any step the targets already replaced
// get their old files back (a new target is removed), every private directory is removed, and
// false is returned with errno of the failing step and *failed (when not null) the failing
// output's path; outputs committed before stay. The one window that cannot be closed: a crash of
// the process (SIGKILL) or of the machine between two renames leaves the first outputs new and the
// rest old (their new files stay in the private directories, named after them). Direct outputs
// are only closed. A signal that arrives during the renames, on whichever thread of the process
// it is delivered to, takes effect once they are done (all new) or undone.
bool commit_outputs(const std::vector<OutputFile *> &outputs, std::string *failed = nullptr);

// Installs the handlers that remove open private directories on SIGINT, SIGTERM, SIGHUP and
// SIGQUIT and then end the process by the same signal. For programs; call once at start.
void remove_outputs_on_signals();

}  // namespace gmmsig

#endif  // GMMSIG_APP_OUTPUT_FILE_H
