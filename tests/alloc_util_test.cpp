// Storage helpers: zero-filled vectors and matrices in their fixed layout, exempt zero-size
// requests, and the exhaustion path for requests the platform refuses or that cannot be met.
#include <gtest/gtest.h>

#include <climits>  // INT_MAX
#include <cstdint>  // SIZE_MAX
#include <cstring>
#include <functional>
#include <string>

#include "test_support.h"
#include "storage/alloc_util.h"

namespace {

TEST(AllocUtil, MatrixLayout) {
  double **m = G_alloc_matrix(2, 3);
  EXPECT_EQ(m[1], m[0] + 3);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(m[i][j], 0.0);
  m[1][2] = 5.0;
  EXPECT_EQ(m[0][5], 5.0);  // one contiguous row-major block
  G_free_matrix(m);

  int **im = G_alloc_imatrix(3, 2);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(im[i], im[0] + 2 * i);
    for (int j = 0; j < 2; j++) EXPECT_EQ(im[i][j], 0);
  }
  G_free_imatrix(im);
}

// Degenerate shapes are created and released like any other (the sanitizers check the release).
TEST(AllocUtil, DegenerateShapes) {
  testing::internal::CaptureStderr();
  double **no_cols = G_alloc_matrix(4, 0);
  for (int i = 1; i < 4; i++) EXPECT_EQ(no_cols[i], no_cols[0]);
  G_free_matrix(no_cols);
  G_free_matrix(G_alloc_matrix(0, 3));
  G_free_matrix(G_alloc_matrix(0, 0));
  G_free_imatrix(G_alloc_imatrix(0, 5));
  G_free_vector(G_alloc_vector(0));
  G_free_ivector(G_alloc_ivector(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AllocUtil, VectorsAreZeroFilled) {
  double *v = G_alloc_vector(5);
  int *iv = G_alloc_ivector(5);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(v[i], 0.0);
    EXPECT_EQ(iv[i], 0);
  }
  G_free_vector(v);
  G_free_ivector(iv);
}

TEST(AllocUtil, ExemptRequestsAndNullReleases) {
  testing::internal::CaptureStderr();
  G_dealloc(G_malloc(0));
  G_dealloc(G_calloc(0, 8));
  G_dealloc(G_calloc(8, 0));
  char *p = static_cast<char *>(G_realloc(nullptr, 4));  // as G_malloc(4)
  std::memcpy(p, "abc", 4);
  p = static_cast<char *>(G_realloc(p, 1000));
  EXPECT_STREQ(p, "abc");
  EXPECT_EQ(G_realloc(p, 0), nullptr);  // released (a leak would fail under ASan)
  G_dealloc(nullptr);
  G_free_vector(nullptr);
  G_free_ivector(nullptr);
  G_free_matrix(nullptr);
  G_free_imatrix(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Keeps the block of the realloc case reachable at exit; volatile so the store is not dropped.
void *volatile held_block = nullptr;

// The program's own standard error. Under AddressSanitizer a refused request also makes the
// sanitizer print one warning line of its own; that line is not the program's output.
std::string own_stderr(const std::string &err) {
#if defined(__SANITIZE_ADDRESS__)
  std::string kept;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (!(line.rfind("==", 0) == 0 &&
          line.find("WARNING: AddressSanitizer failed to allocate") != std::string::npos))
      kept += line;
    start = end;
  }
  return kept;
#else
  return err;
#endif
}

struct ExhaustionCase {
  const char *name;
  std::function<void()> request;
};

// 2^50 bytes fit in ptrdiff_t but in no address space the platform hands out, so the platform
// allocator itself refuses them; the other requests cannot be met at all.
const size_t kHuge = static_cast<size_t>(1) << 50;

TEST(AllocUtil, ExhaustionEndsTheProcess) {
  const ExhaustionCase cases[] = {
      {"malloc refused by the platform", [] { G_malloc(kHuge); }},
      {"calloc refused by the platform", [] { G_calloc(kHuge / 8, 8); }},
      {"realloc of null refused", [] { G_realloc(nullptr, kHuge); }},
      {"realloc of a block refused",
       [] {
         held_block = G_malloc(16);
         G_realloc(held_block, kHuge);
       }},
      {"malloc beyond reach", [] { G_malloc(SIZE_MAX); }},
      {"calloc product overflows", [] { G_calloc(SIZE_MAX / 2, 4); }},
      {"negative vector", [] { G_alloc_vector(-1); }},
      {"negative integer vector", [] { G_alloc_ivector(-3); }},
      {"negative rows", [] { G_alloc_matrix(-1, 2); }},
      {"negative columns", [] { G_alloc_imatrix(2, -1); }},
      {"product beyond int", [] { G_alloc_matrix(65536, 32768); }},
      {"integer product beyond int", [] { G_alloc_imatrix(INT_MAX, 2); }},
  };
  for (const ExhaustionCase &c : cases) {
    const gmmsig::test::Outcome r = gmmsig::test::run_in_child(c.request);
    EXPECT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(own_stderr(r.err), "Out Of Memory\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// Inside a recoverable scope every exhaustion path throws instead of ending the process, nested
// scopes keep it so until the outermost closes, and the exhaustion rule is back afterwards.
TEST(AllocUtil, RecoverableExhaustionThrows) {
  const size_t huge = static_cast<size_t>(SIZE_MAX / 2 + 1);
  {
    gmmsig::RecoverableExhaustion scope;
    EXPECT_THROW(G_malloc(huge), gmmsig::OutOfMemory);
    EXPECT_THROW(G_calloc(huge, 2), gmmsig::OutOfMemory);
    EXPECT_THROW(G_alloc_vector(-1), gmmsig::OutOfMemory);
    EXPECT_THROW(G_alloc_matrix(INT_MAX, 2), gmmsig::OutOfMemory);
    {
      gmmsig::RecoverableExhaustion inner;
      EXPECT_THROW(G_alloc_imatrix(-1, 1), gmmsig::OutOfMemory);
    }
    void *block = G_malloc(16);
    EXPECT_THROW(G_realloc(block, huge), gmmsig::OutOfMemory);
    G_dealloc(block);  // a failed realloc leaves the block as it was
  }
  const gmmsig::test::Outcome r = gmmsig::test::run_in_child([&] { G_malloc(huge); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(own_stderr(r.err), "Out Of Memory\n");
}

}  // namespace
