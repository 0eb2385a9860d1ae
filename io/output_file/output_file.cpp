// Output files that appear whole or not at all: a private directory beside the target, checked
// close, rename into place; the directories still open are removed when a signal ends the process.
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

// Removes a private directory and the files in it with calls that are safe in a signal handler.
void remove_directory(const char *dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short length;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char *name = buffer + at + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) unlinkat(fd, name, 0);
        at += length;
      }
    }
    ::close(fd);
  }
  rmdir(dir);
}

extern "C" void remove_outputs_and_reraise(int sig) {
  const int saved = errno;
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
    stream_ = fdopen(fd, "a");
    if (stream_ == nullptr) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    direct_ = true;
    opened_ = true;
    return true;
  }

  mode_ = exists ? static_cast<mode_t>(st.st_mode & 07777) : create_mode();
  // A short fixed-length directory name, so the output's own name may be as long as the system
  // allows; the file inside keeps that name, and so do the side files a writer derives from it.
  std::string pattern = directory_of(target_) + "/.gmmsig-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The handled signals wait while the directory is made and recorded: one arriving in between
  // would otherwise leave a directory that no handler knows of.
  sigset_t handled, previous;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&handled, sig);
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
  stream_ = fd < 0 ? nullptr : fdopen(fd, "w");
  if (stream_ == nullptr) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    discard();
    errno = saved;
    return false;
  }
  opened_ = true;
  return true;
}

bool OutputFile::close_stream() {
  if (stream_ == nullptr) return !write_failed_;
  std::FILE *f = stream_;
  stream_ = nullptr;
  bool ok = std::fflush(f) == 0;
  int saved = errno;
  if (ok && std::ferror(f)) {
    ok = false;
    saved = EIO;
  }
  // The data reaches the disk before the rename makes it the output, so a crash cannot leave an
  // output that was renamed into place but is empty.
  if (ok && !direct_ && fsync(fileno(f)) != 0) {
    ok = false;
    saved = errno;
  }
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    write_failed_ = true;
    errno = saved;
  }
  return ok;
}

bool OutputFile::commit() {
  if (committed_) return true;
  if (!opened_) {
    errno = EBADF;
    return false;
  }
  if (!close_stream()) {
    const int saved = errno;
    discard();
    errno = saved;
    return false;
  }
  if (!direct_) {
    auto fail = [this] {
      const int saved = errno;
      discard();
      errno = saved;
      return false;
    };
    if (chmod(temp_.c_str(), mode_) != 0) return fail();
    // Side files first, so that when the file itself appears its description is there already.
    const std::string base = base_of(target_), target_dir = directory_of(target_);
    std::vector<std::string> sides;
    DIR *d = opendir(stage_.c_str());
    if (d == nullptr) return fail();
    while (const dirent *e = readdir(d)) {
      const std::string entry = e->d_name;
      if (entry != "." && entry != ".." && entry != base) sides.push_back(entry);
    }
    closedir(d);
    for (const std::string &side : sides) {
      const std::string from = stage_ + "/" + side, to = target_dir + "/" + side;
      if (chmod(from.c_str(), mode_) != 0 || std::rename(from.c_str(), to.c_str()) != 0)
        return fail();
    }
    for (const std::string &suffix : side_suffixes_) {
      bool written = false;
      for (const std::string &side : sides) written = written || side == base + suffix;
      if (!written) unlink((target_ + suffix).c_str());
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) return fail();
    temp_.clear();
    release_slot(slot_);
    slot_ = -1;
    rmdir(stage_.c_str());
    stage_.clear();
  }
  committed_ = true;
  return true;
}

void OutputFile::discard() {
  const int saved = errno;
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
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
