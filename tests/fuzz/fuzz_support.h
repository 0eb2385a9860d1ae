// Shared helpers of the fuzz targets: a read stream over the fuzzer's bytes, a write stream into
// memory, silencing the reader's progress lines, and the size of a set's matrices.
#ifndef GMMSIG_TESTS_FUZZ_FUZZ_SUPPORT_H
#define GMMSIG_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sigset/sigset.h"

namespace gmmsig {
namespace fuzz {

// The reader prints "get_class" for every class; millions of runs must not flood the terminal.
// Standard output goes to /dev/null once, on the first call.
inline void silence_stdout() {
  static bool done = false;
  if (!done) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    done = true;
  }
}

// A read-only stream over a private copy of the bytes (fmemopen wants a writable buffer and some
// C libraries refuse a zero-size one, so the copy has one spare byte that the stream never shows).
class InputStream {
 public:
  InputStream(const uint8_t *data, size_t size) : copy_(data, data + size) {
    copy_.push_back(0);
    stream_ = size == 0 ? std::fopen("/dev/null", "r") : fmemopen(copy_.data(), size, "r");
    if (stream_ == nullptr) std::abort();
  }
  ~InputStream() { std::fclose(stream_); }
  InputStream(const InputStream &) = delete;
  InputStream &operator=(const InputStream &) = delete;
  std::FILE *get() { return stream_; }

 private:
  std::vector<uint8_t> copy_;
  std::FILE *stream_ = nullptr;
};

// Text written to a memory stream; text() closes the stream and returns what was written.
class OutputText {
 public:
  OutputText() {
    stream_ = open_memstream(&buffer_, &size_);
    if (stream_ == nullptr) std::abort();
  }
  ~OutputText() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(buffer_);
  }
  OutputText(const OutputText &) = delete;
  OutputText &operator=(const OutputText &) = delete;
  std::FILE *get() { return stream_; }
  std::string text() {
    if (stream_ != nullptr) {
      if (std::fclose(stream_) != 0) std::abort();
      stream_ = nullptr;
    }
    return std::string(buffer_ == nullptr ? "" : buffer_, size_);
  }

 private:
  char *buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE *stream_ = nullptr;
};

// Sum of the matrix elements that the subclasses of a set hold: the reader's storage is governed
// by it, and the fuzz targets stop before writing sets whose text would run to many megabytes.
inline long long matrix_elements(const SigSet *S) {
  long long n = static_cast<long long>(S->nbands) * S->nbands, total = 0;
  for (int c = 0; c < S->nclasses; ++c) total += n * S->classes[c].nsubclasses;
  return total;
}

}  // namespace fuzz
}  // namespace gmmsig

#endif  // GMMSIG_TESTS_FUZZ_FUZZ_SUPPORT_H
