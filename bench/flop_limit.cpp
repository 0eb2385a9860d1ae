// Measures what one core can do in floating point without fused multiply-add: the throughput of
// independent vector multiplies and adds (the limit for the estimation's sums when enough of them
// run side by side), and the rate along one dependent chain of additions (the limit for a loop
// that runs one sum at a time). Prints "mul_add_gflops <x>" (the widest family the processor has),
// "vector_width_doubles <n>", the rate of each family ("mul_add_gflops_<family> <x>") and
// "add_chain_gflops <x>".
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

// Six multiply chains and six add chains, all independent: each chain waits only on itself,
// so the multipliers and adders stay busy. The chains are spelt out one by one so that each lives
// in a register of its own. One body serves both vector widths: P is the prefix of the width's
// intrinsics (_mm512, _mm256, _mm) and LANES its doubles. Returns the flops done.
#define GMMSIG_CHAINS(X, P) X(0, P) X(1, P) X(2, P) X(3, P) X(4, P) X(5, P)
#define GMMSIG_INIT(i, P)           \
  auto m##i = P##_set1_pd(1.0 + i); \
  auto a##i = P##_set1_pd(2.0 + i);
#define GMMSIG_STEP(i, P)     \
  m##i = P##_mul_pd(m##i, f); \
  a##i = P##_add_pd(a##i, g);
#define GMMSIG_SUM(i, P) t = P##_add_pd(t, P##_add_pd(m##i, a##i));
#define GMMSIG_MUL_ADD(P, LANES)                               \
  const auto f = P##_set1_pd(1.0 - 0x1.0p-52);                 \
  const auto g = P##_set1_pd(1e-9);                            \
  GMMSIG_CHAINS(GMMSIG_INIT, P)                                \
  for (long r = 0; r < rounds; ++r) {                          \
    GMMSIG_CHAINS(GMMSIG_STEP, P)                              \
  }                                                            \
  auto t = P##_setzero_pd();                                   \
  GMMSIG_CHAINS(GMMSIG_SUM, P)                                 \
  double out[LANES];                                           \
  P##_storeu_pd(out, t);                                       \
  double total = out[0];                                       \
  for (int lane = 1; lane < LANES; ++lane) total += out[lane]; \
  *sink = total;                                               \
  return static_cast<double>(rounds) * 6 * 2 * LANES;

__attribute__((target("avx512f"))) double mul_add_avx512(long rounds, double *sink) {
  GMMSIG_MUL_ADD(_mm512, 8)
}

__attribute__((target("avx2"))) double mul_add_avx2(long rounds, double *sink) {
  GMMSIG_MUL_ADD(_mm256, 4)
}

double mul_add_sse2(long rounds, double *sink) { GMMSIG_MUL_ADD(_mm, 2) }

#undef GMMSIG_MUL_ADD
#undef GMMSIG_SUM
#undef GMMSIG_STEP
#undef GMMSIG_INIT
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
  const bool avx512 = __builtin_cpu_supports("avx512f");
  const double sse2_rate = best_rate(mul_add_sse2, 200000000L);
  const double avx2_rate = avx2 ? best_rate(mul_add_avx2, 100000000L) : 0.0;
  const double avx512_rate = avx512 ? best_rate(mul_add_avx512, 50000000L) : 0.0;
  const double chain_rate = best_rate(add_chain, 500000000L);
  std::printf("vector_width_doubles %d\n", avx512 ? 8 : avx2 ? 4 : 2);
  std::printf("mul_add_gflops %.2f\n", avx512 ? avx512_rate : avx2 ? avx2_rate : sse2_rate);
  std::printf("mul_add_gflops_portable %.2f\n", sse2_rate);
  if (avx2) std::printf("mul_add_gflops_avx2 %.2f\n", avx2_rate);
  if (avx512) std::printf("mul_add_gflops_avx512 %.2f\n", avx512_rate);
  std::printf("add_chain_gflops %.2f\n", chain_rate);
  return EXIT_SUCCESS;
}
