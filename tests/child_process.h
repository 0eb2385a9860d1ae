// Runs a piece of a test in a forked child and collects its exit status and both output streams,
// for behaviour that ends the process.
#ifndef GMMSIG_TESTS_CHILD_PROCESS_H
#define GMMSIG_TESTS_CHILD_PROCESS_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace childtest {

struct Outcome {
  bool exited = false;  // ended through exit, not by a signal
  int status = -1;      // exit status when exited
  std::string out;      // standard output
  std::string err;      // standard error
};

inline std::string read_all(std::FILE *f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// Runs body in a child whose standard output and error go to files; a body that returns makes
// the child exit with status 99.
inline Outcome run_in_child(const std::function<void()> &body) {
  Outcome result;
  std::fflush(nullptr);
  std::FILE *out = std::tmpfile();
  std::FILE *err = std::tmpfile();
  if (out == nullptr || err == nullptr) return result;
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
  result.out = read_all(out);
  result.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

}  // namespace childtest

#endif  // GMMSIG_TESTS_CHILD_PROCESS_H
