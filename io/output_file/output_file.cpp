// Output files that appear whole or not at all: a private directory beside the target, a stream
// that keeps the reason of its first failed write, a checked close, data forced to the disk, and
// renames into place that a later failure can undo, for one output or several together; the
// directories still open are removed when a signal ends the process.
#include "io/output_file/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>  // pthread_sigmask
#include <sys/stat.h>
#include <sys/syscall.h>  // SYS_getdents64: directory listing that a signal handler may use
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>  // PATH_MAX
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace gmmsig {

namespace {

// The kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

std::string directory_of(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Paths that stand for open streams rather than files: /dev/stdout and /dev/fd/N lead through
// /proc/self/fd/N, whose link text is a description, not a path that can be replaced (for a
// deleted or unnamed file it names nothing at all). Such outputs are written directly.
bool names_a_stream(const std::string &path) {
  return path.compare(0, 5, "/dev/") == 0 || path.compare(0, 6, "/proc/") == 0;
}

// Follows symbolic links from path (a dangling link resolves to the file it names). On success
// *st holds lstat of the result, or *exists is false when nothing is there yet; *stream is set
// when the path or a link on the way lies under /dev or /proc.
bool resolve(const std::string &path, std::string *target, struct stat *st, bool *exists,
             bool *stream) {
  std::string current = path;
  *stream = false;
  for (int links = 0;; links++) {
    if (names_a_stream(current)) *stream = true;
    if (lstat(current.c_str(), st) != 0) {
      if (errno != ENOENT) return false;
      *exists = false;
      *target = current;
      return true;
    }
    if (!S_ISLNK(st->st_mode)) {
      *exists = true;
      *target = current;
      return true;
    }
    if (links == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::vector<char> buffer(static_cast<size_t>(st->st_size > 0 ? st->st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= buffer.size()) {
      errno = ENAMETOOLONG;  // the link changed while it was read
      return false;
    }
    std::string link(buffer.data(), static_cast<size_t>(n));
    if (!link.empty() && link[0] != '/') link = directory_of(current) + "/" + link;
    current = link;
  }
}

// The private directories that exist now, for the signal handler. A slot's path is written before
// the slot is marked in use and the mark is cleared before the directory goes, so the handler
// only ever sees complete paths (at worst one that is already gone).
constexpr int kSlots = 64;
struct Slot {
  std::atomic<int> used{0};
  char path[PATH_MAX];
};
Slot slots[kSlots];
std::mutex slots_mutex;

int claim_slot(const std::string &dir) {
  if (dir.size() >= PATH_MAX) return -1;
  std::lock_guard<std::mutex> lock(slots_mutex);
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].used.load() != 0) continue;
    std::memcpy(slots[i].path, dir.c_str(), dir.size() + 1);
    slots[i].used.store(1);
    return i;
  }
  return -1;  // more outputs at once than slots: this one is not cleaned up on a signal
}

void release_slot(int slot) {
  if (slot >= 0) slots[slot].used.store(0);
}

// Removes the entries of the folder open as fd, folders in it (the old files a commit keeps) with
// theirs, with calls that are safe in a signal handler. depth bounds the descent.
void remove_entries(int fd, int depth) {
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char *name = buffer + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
          unlinkat(fd, name, 0) != 0 && depth > 0) {
        const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          remove_entries(sub, depth - 1);
          ::close(sub);
          unlinkat(fd, name, AT_REMOVEDIR);
        }
      }
      at += length;
    }
  }
}

// Removes a private directory and everything in it with calls that are safe in a signal handler.
void remove_directory(const char *dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    remove_entries(fd, 1);
    ::close(fd);
  }
  rmdir(dir);
}

// Commits in progress, and the first handled signal that arrived during one. The thread that
// commits blocks the handled signals, but a signal sent to the process is then delivered to any
// other thread that does not (a worker of a pool), whose handler must not remove the private
// directories, which hold the old files kept for an undo, between two renames: it only records
// the signal, and the commit raises it again once its renames are done or undone.
std::atomic<int> commits_in_progress{0};
std::atomic<int> signal_during_commit{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

extern "C" void remove_outputs_and_reraise(int sig) {
  const int saved = errno;
  if (commits_in_progress.load() > 0) {
    int none = 0;
    signal_during_commit.compare_exchange_strong(none, sig);
    errno = saved;
    return;
  }
  for (Slot &slot : slots)
    if (slot.used.load() != 0) remove_directory(slot.path);
  std::signal(sig, SIG_DFL);
  errno = saved;
  raise(sig);
}

mode_t create_mode() {
  // umask can only be read by setting it; the programs are single-threaded.
  const mode_t mask = umask(022);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Forces a file's data, or a directory's entries, to the disk by path: for files that a writer
// wrote and closed by name (GDAL), and for the folders once the renames are done.
bool sync_path(const std::string &path, bool directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// The handled signals, which wait while private directories are made and while outputs are
// renamed into place.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// The handled signals blocked on the calling thread, and a commit in progress for the handler on
// the others, from construction until renames_over() and restore(); an exception in between
// (an allocation that fails) ends both, and raises a recorded signal, on the way out.
class CommitSignals {
 public:
  CommitSignals() {
    const sigset_t handled = handled_signals();
    pthread_sigmask(SIG_BLOCK, &handled, &previous_);
    commits_in_progress.fetch_add(1);
  }
  ~CommitSignals() {
    const int recorded = renames_over();
    restore();
    if (recorded != 0) raise(recorded);
  }
  CommitSignals(const CommitSignals &) = delete;
  CommitSignals &operator=(const CommitSignals &) = delete;

  // Ends the commit for the handler; returns the signal recorded during it, or 0 (and 0 again).
  int renames_over() {
    if (!in_progress_) return 0;
    in_progress_ = false;
    commits_in_progress.fetch_sub(1);
    return signal_during_commit.exchange(0);
  }
  // Unblocks the signals again (after renames_over()).
  void restore() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    blocked_ = false;
  }

 private:
  sigset_t previous_;
  bool in_progress_ = true, blocked_ = true;
};

}  // namespace

// The stream's file: the descriptor, and the error of the first write that failed. A stdio stream
// only keeps a flag, and the reason (a full disk, a file size limit) would be lost by the time the
// stream is closed.
struct OutputFile::Sink {
  int fd = -1;
  int error = 0;

  static ssize_t write(void *cookie, const char *data, size_t size) {
    Sink &sink = *static_cast<Sink *>(cookie);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(sink.fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (sink.error == 0) sink.error = n < 0 ? errno : EIO;
        return done > 0 ? static_cast<ssize_t>(done) : -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }
  static int close(void *cookie) {
    Sink *sink = static_cast<Sink *>(cookie);
    const int result = ::close(sink->fd);
    const int saved = errno;
    delete sink;
    errno = saved;
    return result;
  }
};

namespace {

// A stdio stream writing to fd through a Sink (*sink set); null with fd closed when it cannot be
// made.
std::FILE *open_sink(int fd, OutputFile::Sink **sink) {
  auto *s = new OutputFile::Sink;
  s->fd = fd;
  cookie_io_functions_t functions = {nullptr, &OutputFile::Sink::write, nullptr,
                                     &OutputFile::Sink::close};
  std::FILE *f = fopencookie(s, "w", functions);
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    delete s;
    errno = saved;
    return nullptr;
  }
  *sink = s;
  return f;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

bool OutputFile::open() {
  if (opened_) return true;
  if (path_.empty()) {  // names no file; a temporary beside it could not be renamed anywhere
    errno = ENOENT;
    return false;
  }
  struct stat st;
  bool exists = false;
  bool stream = false;
  if (!resolve(path_, &target_, &st, &exists, &stream)) return false;

  if (stream || (exists && !S_ISREG(st.st_mode))) {
    // Appending, not truncating: truncation means nothing to a pipe or a device, and a file behind
    // /dev/stdout was prepared by whoever opened it (what the process wrote there before stays).
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    stream_ = open_sink(fd, &sink_);
    if (stream_ == nullptr) return false;
    direct_ = true;
    opened_ = true;
    return true;
  }
  // A file the user could not write is not replaced behind their back, though the folder would
  // let a rename do it: the same answer as writing it in place (root may write any file).
  if (exists && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return false;

  mode_ = exists ? static_cast<mode_t>(st.st_mode & 07777) : create_mode();
  // A short fixed-length directory name, so the output's own name may be as long as the system
  // allows; the file inside keeps that name, and so do the side files a writer derives from it.
  std::string pattern = directory_of(target_) + "/.gmmsig-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The handled signals wait while the directory is made and recorded: one arriving in between
  // would otherwise leave a directory that no handler knows of.
  const sigset_t handled = handled_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &handled, &previous);
  const bool made = mkdtemp(name.data()) != nullptr;
  const int made_errno = errno;
  if (made) {
    stage_ = name.data();
    slot_ = claim_slot(stage_);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!made) {
    errno = made_errno;
    return false;
  }
  temp_ = stage_ + "/" + base_of(target_);
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  stream_ = fd < 0 ? nullptr : open_sink(fd, &sink_);
  if (stream_ == nullptr) {
    discard();
    return false;
  }
  opened_ = true;
  return true;
}

bool OutputFile::close_stream() {
  if (stream_ == nullptr) return !write_failed_;
  std::FILE *f = stream_;
  Sink *sink = sink_;
  stream_ = nullptr;
  sink_ = nullptr;
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  int saved = ok ? 0 : (sink->error != 0 ? sink->error : (errno != 0 ? errno : EIO));
  // The data reaches the disk before the rename makes it the output, so a crash cannot leave an
  // output that was renamed into place but is empty.
  if (ok && !direct_ && fsync(sink->fd) != 0) {
    ok = false;
    saved = errno;
  }
  if (std::fclose(f) != 0 && ok) {  // releases the sink
    ok = false;
    saved = errno;
  }
  if (!ok) {
    write_failed_ = true;
    errno = saved;
  }
  return ok;
}

bool OutputFile::stage_for_commit() {
  if (!opened_) {
    errno = EBADF;
    return false;
  }
  const bool by_stream = stream_ != nullptr;
  if (!close_stream()) return false;
  if (direct_) return true;
  // A file that the writer wrote and closed by name has not been forced to the disk yet.
  if (!by_stream && !sync_path(temp_, false)) return false;
  if (chmod(temp_.c_str(), mode_) != 0) return false;
  const std::string base = base_of(target_);
  sides_.clear();
  DIR *d = opendir(stage_.c_str());
  if (d == nullptr) return false;
  while (const dirent *e = readdir(d)) {
    const std::string entry = e->d_name;
    if (entry != "." && entry != ".." && entry != base) sides_.push_back(entry);
  }
  closedir(d);
  for (const std::string &side : sides_) {
    const std::string from = stage_ + "/" + side;
    if (chmod(from.c_str(), mode_) != 0 || !sync_path(from, false)) return false;
  }
  return true;
}

namespace {

// What installing one file changed, so that it can be put back: target was moved aside to backup
// (empty when there was nothing at target).
struct Replaced {
  std::string target, backup;
};

}  // namespace

struct OutputFile::Undo {
  std::vector<Replaced> replaced;  // in the order they were made
  std::string backups;             // folder of the old files, inside the private directory
};

// Keeps what is at target (if anything) as a file in undo->backups, and renames from over it.
// The old file is linked aside, so target is replaced in one step and never missing; where the
// file system has no links it is renamed aside instead.
static bool replace_keeping_old(const std::string &from, const std::string &target,
                                OutputFile::Undo *undo) {
  Replaced r{target, ""};
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    r.backup = undo->backups + "/" + std::to_string(undo->replaced.size());
    if (link(target.c_str(), r.backup.c_str()) != 0 &&
        std::rename(target.c_str(), r.backup.c_str()) != 0)
      return false;
  } else if (from.empty() || errno == ENOENT) {
    // Nothing there (a stale side file's name may even be too long to exist): nothing to keep.
    if (from.empty()) return true;
  } else {
    return false;
  }
  undo->replaced.push_back(r);
  if (from.empty()) return unlink(target.c_str()) == 0 || errno == ENOENT;
  return std::rename(from.c_str(), target.c_str()) == 0;
}

bool OutputFile::install(Undo *undo) {
  if (direct_) return true;
  undo->backups = stage_ + "/" + backup_folder_name();
  if (mkdir(undo->backups.c_str(), 0700) != 0) return false;
  // Side files first, so that when the file itself appears its description is there already.
  const std::string base = base_of(target_), target_dir = directory_of(target_);
  for (const std::string &side : sides_)
    if (!replace_keeping_old(stage_ + "/" + side, target_dir + "/" + side, undo)) return false;
  for (const std::string &suffix : side_suffixes_) {
    bool written = false;
    for (const std::string &side : sides_) written = written || side == base + suffix;
    if (!written && !replace_keeping_old("", target_ + suffix, undo)) return false;
  }
  return replace_keeping_old(temp_, target_, undo);
}

std::string OutputFile::backup_folder_name() const {
  // Any name but those of the files in the private directory (the target's and its side files').
  const std::string base = base_of(target_);
  std::string name = "old";
  for (int i = 0;; ++i) {
    bool taken = name == base;
    for (const std::string &side : sides_) taken = taken || name == side;
    if (!taken) return name;
    name = "old" + std::to_string(i);
  }
}

void OutputFile::undo(const Undo &undo) {
  for (auto it = undo.replaced.rbegin(); it != undo.replaced.rend(); ++it) {
    if (it->backup.empty())
      unlink(it->target.c_str());
    else
      std::rename(it->backup.c_str(), it->target.c_str());
  }
}

void OutputFile::finish() {
  temp_.clear();
  discard();
  committed_ = true;
}

bool OutputFile::commit() { return commit_outputs({this}); }

bool commit_outputs(const std::vector<OutputFile *> &outputs, std::string *failed) {
  auto fail_all = [&](OutputFile *at) {
    const int saved = errno;
    if (failed != nullptr) *failed = at->path();
    for (OutputFile *o : outputs)
      if (!o->committed_) o->discard();
    errno = saved;
    return false;
  };
  // Every file complete and on the disk before any target changes.
  for (OutputFile *o : outputs)
    if (!o->committed_ && !o->stage_for_commit()) return fail_all(o);
  // The renames, with the handled signals waiting, so that a signal leaves every target old or
  // every target new. Only a crash of the process or the machine between two renames can leave
  // some new and some old.
  CommitSignals signals;
  std::vector<OutputFile::Undo> undos(outputs.size());
  OutputFile *failing = nullptr;
  for (size_t i = 0; i < outputs.size() && failing == nullptr; ++i)
    if (!outputs[i]->committed_ && !outputs[i]->install(&undos[i])) failing = outputs[i];
  if (failing == nullptr) {
    std::vector<std::string> folders;
    for (OutputFile *o : outputs) {
      if (o->committed_ || o->direct_) continue;
      const std::string folder = directory_of(o->target_);
      bool seen = false;
      for (const std::string &f : folders) seen = seen || f == folder;
      if (!seen) folders.push_back(folder);
    }
    for (const std::string &folder : folders) {
      if (!sync_path(folder, true)) {
        for (OutputFile *o : outputs)
          if (!o->committed_ && !o->direct_ && directory_of(o->target_) == folder) failing = o;
        break;
      }
    }
  }
  if (failing != nullptr) {
    const int saved = errno;
    for (size_t i = outputs.size(); i-- > 0;) OutputFile::undo(undos[i]);
    errno = saved;
  }
  if (failing == nullptr)
    for (OutputFile *o : outputs)
      if (!o->committed_) o->finish();
  // A signal that another thread recorded meanwhile is raised again on this one once the mask is
  // back: the handler then sees no commit in progress (or records it again for another thread's
  // commit still running, which raises it in turn).
  const int recorded = signals.renames_over();
  if (failing != nullptr) {
    const int saved = errno;
    fail_all(failing);
    errno = saved;
  }
  signals.restore();
  if (recorded != 0) raise(recorded);
  return failing == nullptr;
}

void OutputFile::discard() {
  const int saved = errno;
  if (stream_ != nullptr) {
    std::fclose(stream_);  // releases the sink
    stream_ = nullptr;
    sink_ = nullptr;
  }
  release_slot(slot_);
  slot_ = -1;
  if (!stage_.empty()) {
    remove_directory(stage_.c_str());
    stage_.clear();
  }
  temp_.clear();
  errno = saved;
}

void remove_outputs_on_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = remove_outputs_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&action.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // A signal the caller ignores (nohup, a background job) stays ignored.
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace gmmsig
