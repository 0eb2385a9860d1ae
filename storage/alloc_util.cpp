// Storage helpers: the exhaustion rule over the platform allocator, and vectors and matrices.
#include "storage/alloc_util.h"

#include <climits>  // INT_MAX
#include <cstdint>  // PTRDIFF_MAX
#include <cstdio>
#include <cstdlib>

namespace {

// Depth of the open RecoverableExhaustion scopes of this thread.
thread_local int recoverable_depth = 0;

[[noreturn]] void out_of_memory() {
  if (recoverable_depth > 0) throw gmmsig::OutOfMemory{};
  std::fputs("Out Of Memory\n", stderr);
  std::exit(1);
}

// No platform allocator can satisfy more than PTRDIFF_MAX bytes; refusing such requests here keeps
// the outcome the same under allocators (sanitizers) that would abort instead of returning null.
bool beyond_reach(size_t nbytes) { return nbytes > static_cast<size_t>(PTRDIFF_MAX); }

template <typename T>
T **alloc_matrix(int rows, int cols) {
  if (rows < 0 || cols < 0) out_of_memory();
  // The element count is formed as an int; a product that does not fit is refused.
  if (rows > 0 && cols > 0 && rows > INT_MAX / cols) out_of_memory();
  // A zero-row matrix still gets one row-pointer entry: creation stores the data block there and
  // the release reads it back.
  T **m = static_cast<T **>(G_calloc(static_cast<size_t>(rows > 0 ? rows : 1), sizeof(T *)));
  const int count = rows * cols;
  try {
    m[0] = static_cast<T *>(G_calloc(static_cast<size_t>(count), sizeof(T)));
  } catch (...) {  // a recoverable exhaustion: the row pointers must not leak
    std::free(m);
    throw;
  }
  for (int i = 1; i < rows; i++) m[i] = m[i - 1] + cols;
  return m;
}

template <typename T>
void free_matrix(T **m) {
  if (m == nullptr) return;
  std::free(m[0]);
  std::free(m);
}

}  // namespace

namespace gmmsig {
RecoverableExhaustion::RecoverableExhaustion() { ++recoverable_depth; }
RecoverableExhaustion::~RecoverableExhaustion() { --recoverable_depth; }
}  // namespace gmmsig

extern "C" {

void *G_malloc(size_t nbytes) {
  if (beyond_reach(nbytes)) out_of_memory();
  void *p = std::malloc(nbytes);
  if (p == nullptr && nbytes != 0) out_of_memory();
  return p;
}

void *G_calloc(size_t n, size_t size) {
  if (n != 0 && size != 0 && (n > static_cast<size_t>(PTRDIFF_MAX) / size)) out_of_memory();
  void *p = std::calloc(n, size);
  if (p == nullptr && n != 0 && size != 0) out_of_memory();
  return p;
}

void *G_realloc(void *block, size_t nbytes) {
  if (block == nullptr) return G_malloc(nbytes);
  if (beyond_reach(nbytes)) out_of_memory();
  if (nbytes == 0) {
    // realloc(p, 0) releases p and yields null on the platforms gmmsig targets; doing it explicitly
    // keeps that contract where realloc would hand back a minimal block instead.
    std::free(block);
    return nullptr;
  }
  void *p = std::realloc(block, nbytes);
  if (p == nullptr) out_of_memory();
  return p;
}

void G_dealloc(void *block) { std::free(block); }

double *G_alloc_vector(int n) {
  if (n < 0) out_of_memory();
  return static_cast<double *>(G_calloc(static_cast<size_t>(n), sizeof(double)));
}

int *G_alloc_ivector(int n) {
  if (n < 0) out_of_memory();
  return static_cast<int *>(G_calloc(static_cast<size_t>(n), sizeof(int)));
}

double **G_alloc_matrix(int rows, int cols) { return alloc_matrix<double>(rows, cols); }
int **G_alloc_imatrix(int rows, int cols) { return alloc_matrix<int>(rows, cols); }

void G_free_vector(double *v) { std::free(v); }
void G_free_ivector(int *v) { std::free(v); }
void G_free_matrix(double **m) { free_matrix(m); }
void G_free_imatrix(int **m) { free_matrix(m); }

}  // extern "C"
