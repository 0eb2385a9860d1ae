// Output files that appear whole or not at all: temporary file, checked close, rename into place.
#include "app/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>  // PATH_MAX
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
  std::string pattern = directory_of(target_) + "/." + base_of(target_) + ".tmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  temp_ = name.data();
  stream_ = fdopen(fd, "w");
  if (stream_ == nullptr) {
    const int saved = errno;
    ::close(fd);
    unlink(temp_.c_str());
    temp_.clear();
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
    if (chmod(temp_.c_str(), mode_) != 0 || std::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int saved = errno;
      discard();
      errno = saved;
      return false;
    }
    temp_.clear();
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
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
  errno = saved;
}

}  // namespace gmmsig
