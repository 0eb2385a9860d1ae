/* Storage helpers: allocation that ends the process on exhaustion, and the double and integer
 * vector and matrix shapes that every numeric routine of gmmsig uses.
 *
 * A vector is a zero-filled run of elements held as a pointer to the first; its length is not
 * stored. A matrix is a row-pointer array over one contiguous, zero-filled, row-major data block:
 * exactly two allocations (row pointers first, then data), element (i, j) at m[i][j]. Row
 * pointers are never re-pointed while the matrix lives; the release finds the data through m[0].
 */
#ifndef GMMSIG_STORAGE_ALLOC_UTIL_H
#define GMMSIG_STORAGE_ALLOC_UTIL_H

#include <stddef.h> /* size_t */

#ifdef __cplusplus
extern "C" {
#endif

/* Exhaustion rule of the three allocators below: when the platform refuses a request that is not
 * exempt, "Out Of Memory\n" goes to standard error and the process exits with status 1 through the
 * ordinary exit path. A caller never sees a null result of a non-exempt request. Requests that no
 * platform can meet (a size beyond PTRDIFF_MAX, an element count times size that overflows) take
 * the same path without asking the platform. */

/* malloc(nbytes). Exempt: nbytes 0, whose result is whatever the platform returns. */
void *G_malloc(size_t nbytes);

/* calloc(n, size): a zero-filled block. Exempt: n 0 or size 0. */
void *G_calloc(size_t n, size_t size);

/* realloc(block, nbytes); a null block is malloc(nbytes). Contents are kept up to the smaller
 * size. Exempt: nbytes 0, which releases an existing block and returns null. */
void *G_realloc(void *block, size_t nbytes);

/* free(block); null does nothing. Blocks from the allocators above may also go to free(). */
void G_dealloc(void *block);

/* A vector of n zeros. A negative n cannot be met and takes the exhaustion path; n 0 is exempt. */
double *G_alloc_vector(int n);
int *G_alloc_ivector(int n);

/* A rows x cols matrix of zeros. A negative dimension, or a product rows x cols that does not fit
 * in an int, takes the exhaustion path. A matrix with 0 columns has every row pointer equal to the
 * data block's address. A matrix with 0 rows has a row-pointer array of one entry that holds the
 * (zero-size) data block, so it is created and released like any other. */
double **G_alloc_matrix(int rows, int cols);
int **G_alloc_imatrix(int rows, int cols);

/* Releases; null does nothing. */
void G_free_vector(double *v);
void G_free_ivector(int *v);
void G_free_matrix(double **m);
void G_free_imatrix(int **m);

#ifdef __cplusplus
}

namespace gmmsig {

/* Thrown by the allocators above, instead of ending the process, while a RecoverableExhaustion
 * scope is open on the calling thread. Only library code that releases what it took on the way
 * out (and turns the exception into GMMSIG_OUT_OF_MEMORY at its C boundary) opens such a scope; no
 * exception crosses a C entry. */
struct OutOfMemory {};

/* While an object of this class lives, exhaustion in this thread's calls of the allocators throws
 * OutOfMemory; the exhaustion rule applies again when it is destroyed. Scopes nest. */
class RecoverableExhaustion {
 public:
  RecoverableExhaustion();
  ~RecoverableExhaustion();
  RecoverableExhaustion(const RecoverableExhaustion &) = delete;
  RecoverableExhaustion &operator=(const RecoverableExhaustion &) = delete;
};

}  // namespace gmmsig
#endif

#endif /* GMMSIG_STORAGE_ALLOC_UTIL_H */
