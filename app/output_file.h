// Output files that appear whole or not at all, shared by the programs.
//
// A regular output (existing or new) is written to a temporary file in the directory of the file it
// replaces and renamed over it only once everything has been written and closed without error, so a
// failed run never leaves a truncated file and an output that is also the input is never lost.
// Other outputs (a pipe, a terminal, a device) and every path under /dev or /proc, such as
// /dev/stdout or /dev/fd/N, which stand for open streams whatever they point at, are written
// directly.
#ifndef GMMSIG_APP_OUTPUT_FILE_H
#define GMMSIG_APP_OUTPUT_FILE_H

#include <sys/types.h>  // mode_t

#include <cstdio>
#include <string>

namespace gmmsig {

class OutputFile {
 public:
  // path: the output as the user gave it. Nothing is touched before open().
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  // Removes the temporary file (and closes its stream) unless commit() succeeded.
  ~OutputFile();

  // Prepares the output. Symbolic links are followed, so the file a link points at is replaced and
  // the link stays. A regular or not yet existing target gets a temporary file beside it; any other
  // target, and any path that is or leads through /dev or /proc, is opened for writing directly,
  // without truncation (a regular file behind /dev/stdout keeps what the process wrote before). Returns false on failure with errno from the failing
  // call and nothing created; a second call after success returns true and changes nothing.
  bool open();

  // The open stream, or null before open(), after close_stream() and after commit().
  std::FILE *stream() { return stream_; }

  // The path as given, and where the data goes: the temporary file for a regular target, the path
  // itself otherwise. A writer that opens the file by name calls close_stream() first, writes to
  // write_path(), and then calls commit().
  const std::string &path() const { return path_; }
  const std::string &write_path() const { return direct_ ? path_ : temp_; }
  bool direct() const { return direct_; }

  // Flushes the stream, forces a temporary file's data to the disk, and closes it. Returns false if
  // any write to it, the flush or the close failed (errno kept); the temporary file stays until
  // commit() or destruction, so the caller decides. A second call returns the first one's result.
  bool close_stream();

  // Finishes the output: closes the stream if open (checking every earlier write and the close),
  // gives the temporary file the mode the output should have (an existing file's mode, otherwise
  // 0666 less the umask, as a plain create would) and renames it over the target. Returns false on
  // any failure, with errno kept and the temporary file removed; the target is then unchanged
  // (direct outputs excepted: what was written to them is gone already).
  bool commit();

 private:
  void discard();

  std::string path_;
  std::string target_;  // path_ with symbolic links followed
  std::string temp_;    // the temporary file while it exists, else empty
  std::FILE *stream_ = nullptr;
  bool direct_ = false;
  bool opened_ = false;
  bool committed_ = false;
  bool write_failed_ = false;
  mode_t mode_ = 0;
};

}  // namespace gmmsig

#endif  // GMMSIG_APP_OUTPUT_FILE_H
