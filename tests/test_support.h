// What several test programs need besides GoogleTest: a temporary folder that removes itself,
// whole-file reading and writing, and running a piece of a test or a program in a child process
// with its exit status and both output streams collected. Everything is in gmmsig::test.
#ifndef GMMSIG_TESTS_TEST_SUPPORT_H
#define GMMSIG_TESTS_TEST_SUPPORT_H

#include <grp.h>           // setgroups
#include <signal.h>        // signal, SIGXFSZ
#include <sys/resource.h>  // setrlimit
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork, execv, _exit, setuid

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace gmmsig {
namespace test {

// The whole content of a file, byte for byte; the empty text when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or replaces the file at path with text; a failure fails the running test.
inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A fresh folder under /tmp, named after prefix, removed with everything in it when the object
// goes. A folder that cannot be made fails the running test and leaves path() empty.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "gmmsig") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
      ADD_FAILURE() << "cannot make a folder like " << pattern;
    else
      path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // The path of name inside the folder.
  std::string at(const std::string &name) const { return path_ + "/" + name; }
  // The names in the folder (hidden ones too, not "." and ".."), sorted.
  std::vector<std::string> entries() const { return list_folder(path_); }

  static std::vector<std::string> list_folder(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// How a child ended and what it printed.
struct Outcome {
  bool exited = false;  // ended through exit, not by a signal (and was started)
  int status = -1;      // exit status when exited
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs body in a forked child whose standard output and error go to temporary files, for behaviour
// that ends the process. A body that returns makes the child exit with status 99.
inline Outcome run_in_child(const std::function<void()> &body) {
  Outcome result;
  std::fflush(nullptr);
  std::FILE *out = std::tmpfile();
  std::FILE *err = std::tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "cannot make the files for a child's output";
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    body();
    std::fflush(nullptr);
    _exit(99);
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    result.exited = true;
    result.status = WEXITSTATUS(wstatus);
  }
  for (auto [file, text] : {std::make_pair(out, &result.out), std::make_pair(err, &result.err)}) {
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
    std::fclose(file);
  }
  return result;
}

// Limits set in the child before the program starts; 0 or false leaves a limit as it is.
struct ProcessLimits {
  rlim_t file_size = 0;      // bytes a file may grow to; a write beyond fails with EFBIG
  rlim_t address_space = 0;  // bytes of address space
  bool as_nobody = false;    // drop root's privileges (user and group 65534), so that a file
                             // with mode 000 is unreadable for the program too
  rlim_t processes = 0;      // RLIMIT_NPROC, set after the drop to nobody (root ignores it, and a
                             // limit set before the drop would make the exec itself fail): with 1,
                             // no thread of the program can start
  std::vector<std::string> environment;  // NAME=VALUE pairs set in the child
};

// Runs the program at path with args (argv[0] is path) as a process. A child that cannot apply
// the limits exits with 121, one whose program cannot be started with 127.
inline Outcome run_program(const std::string &path, const std::vector<std::string> &args,
                           const ProcessLimits &limits = {}) {
  std::vector<std::string> words = {path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  return run_in_child([&] {
    bool applied = true;
    if (limits.file_size != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {limits.file_size, limits.file_size};
      applied = applied && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    if (limits.address_space != 0) {
      const struct rlimit limit = {limits.address_space, limits.address_space};
      applied = applied && setrlimit(RLIMIT_AS, &limit) == 0;
    }
    constexpr uid_t kNobody = 65534;
    if (limits.as_nobody && geteuid() == 0)
      applied =
          applied && setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
    if (limits.processes != 0) {
      const struct rlimit limit = {limits.processes, limits.processes};
      applied = applied && setrlimit(RLIMIT_NPROC, &limit) == 0;
    }
    for (const std::string &pair : limits.environment) {
      const size_t eq = pair.find('=');
      applied = applied && eq != std::string::npos &&
                setenv(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 1) == 0;
    }
    if (!applied) _exit(121);
    execv(argv[0], argv.data());
    _exit(127);
  });
}

}  // namespace test
}  // namespace gmmsig

#endif  // GMMSIG_TESTS_TEST_SUPPORT_H
