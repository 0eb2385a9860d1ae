// Measures what one core can do in floating point without fused multiply-add: the throughput of
// independent vector multiplies and adds (the limit for the estimation's sums when enough of them
// run side by side), and the rate along one dependent chain of additions (the limit for a loop
// that runs one sum at a time). Prints "mul_add_gflops <x>" and "add_chain_gflops <x>".
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

// Six multiply chains and six add chains, all independent: each chain waits only on itself,
// so the multipliers and adders stay busy. The chains are spelt out one by one so that each lives
// in a register of its own. Returns the flops done.
#define GMMSIG_CHAINS(X) X(0) X(1) X(2) X(3) X(4) X(5)

__attribute__((target("avx2"))) double mul_add_avx2(long rounds, double *sink) {
  const __m256d f = _mm256_set1_pd(1.0 - 0x1.0p-52);
  const __m256d g = _mm256_set1_pd(1e-9);
#define GMMSIG_INIT(i)                     \
  __m256d m##i = _mm256_set1_pd(1.0 + i); \
  __m256d a##i = _mm256_set1_pd(2.0 + i);
  GMMSIG_CHAINS(GMMSIG_INIT)
#define GMMSIG_STEP(i)             \
  m##i = _mm256_mul_pd(m##i, f); \
  a##i = _mm256_add_pd(a##i, g);
  for (long r = 0; r < rounds; ++r) {
    GMMSIG_CHAINS(GMMSIG_STEP)
  }
  __m256d t = _mm256_setzero_pd();
#define GMMSIG_SUM(i) t = _mm256_add_pd(t, _mm256_add_pd(m##i, a##i));
  GMMSIG_CHAINS(GMMSIG_SUM)
  double out[4];
  _mm256_storeu_pd(out, t);
  *sink = out[0] + out[1] + out[2] + out[3];
  return static_cast<double>(rounds) * 6 * 2 * 4;
}
#undef GMMSIG_INIT
#undef GMMSIG_STEP
#undef GMMSIG_SUM

double mul_add_sse2(long rounds, double *sink) {
  const __m128d f = _mm_set1_pd(1.0 - 0x1.0p-52);
  const __m128d g = _mm_set1_pd(1e-9);
#define GMMSIG_INIT(i)                  \
  __m128d m##i = _mm_set1_pd(1.0 + i); \
  __m128d a##i = _mm_set1_pd(2.0 + i);
  GMMSIG_CHAINS(GMMSIG_INIT)
#define GMMSIG_STEP(i)          \
  m##i = _mm_mul_pd(m##i, f); \
  a##i = _mm_add_pd(a##i, g);
  for (long r = 0; r < rounds; ++r) {
    GMMSIG_CHAINS(GMMSIG_STEP)
  }
  __m128d t = _mm_setzero_pd();
#define GMMSIG_SUM(i) t = _mm_add_pd(t, _mm_add_pd(m##i, a##i));
  GMMSIG_CHAINS(GMMSIG_SUM)
  double out[2];
  _mm_storeu_pd(out, t);
  *sink = out[0] + out[1];
  return static_cast<double>(rounds) * 6 * 2 * 2;
}
#undef GMMSIG_INIT
#undef GMMSIG_STEP
#undef GMMSIG_SUM
#undef GMMSIG_CHAINS

double add_chain(long rounds, double *sink) {
  volatile double step = 1e-9;
  const double g = step;
  double a = 1.0;
  for (long r = 0; r < rounds; ++r) a = a + g;
  *sink = a;
  return static_cast<double>(rounds);
}

// Best of five timed runs of `kernel`, in GFLOP/s.
double best_rate(double (*kernel)(long, double *), long rounds) {
  double best = 0.0, sink = 0.0;
  kernel(rounds / 10, &sink);  // warm up the clock frequency
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    const double flops = kernel(rounds, &sink);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (flops / seconds > best) best = flops / seconds;
  }
  if (sink == 0.0) std::fputs("", stderr);  // keep the results alive
  return best * 1e-9;
}

}  // namespace

int main() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  const double vector_rate = avx2 ? best_rate(mul_add_avx2, 100000000L)
                                  : best_rate(mul_add_sse2, 200000000L);
  const double chain_rate = best_rate(add_chain, 500000000L);
  std::printf("vector_width_doubles %d\n", avx2 ? 4 : 2);
  std::printf("mul_add_gflops %.2f\n", vector_rate);
  std::printf("add_chain_gflops %.2f\n", chain_rate);
  return EXIT_SUCCESS;
}
