// What bounds the quadratic forms of the expectation step and of batch scoring on this core, in
// AVX-512: the rate of independent vector multiplies, and the rate of the expectation step's form
// (q = q + (d_i * d_j) * A_ij over the whole matrix, one sample per lane, the differences in the
// first-level cache) with 16 and 32 samples a block (two and four chains of eight lanes), and with
// each product d_i * d_j formed once and kept for the term (j, i). Prints, per line,
//   multiply_rate <lane multiplies per ns>
//   form bands <n> samples <s> reuse <0|1> ns_per_term <t> multiply_share <f>
// where ns_per_term is per term and sample and multiply_share the multiplies the form needs (2 a
// term, 1.5 with reuse on average) at the multiply rate over the time it took. Exits with status
// 2, printing nothing else, on a processor without AVX-512 F.
#include <chrono>
#include <cstdint>  // std::uintptr_t
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#define GMMSIG_AVX512 __attribute__((target("avx512f,avx512dq")))

typedef double v8 __attribute__((vector_size(64)));

GMMSIG_AVX512 inline v8 load8(const double *p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
GMMSIG_AVX512 inline void store8(double *p, v8 v) { std::memcpy(p, &v, sizeof v); }
GMMSIG_AVX512 inline v8 splat8(double a) {
  const v8 v = {a, a, a, a, a, a, a, a};
  return v;
}

// Eight independent chains of multiplies by a factor just below 1; returns lane multiplies done.
GMMSIG_AVX512 __attribute__((noinline)) double multiplies(long rounds, double *sink) {
  const v8 f = splat8(1.0 - 0x1.0p-52);
  v8 m[8];
  for (int c = 0; c < 8; c++) m[c] = splat8(1.0 + c);
  for (long r = 0; r < rounds; r++)
#pragma GCC unroll 8
    for (int c = 0; c < 8; c++) m[c] = m[c] * f;
  v8 t = splat8(0.0);
  for (int c = 0; c < 8; c++) t = t + m[c];
  store8(sink, t);
  return 8.0 * 8.0 * static_cast<double>(rounds);
}

// The form of a block of 8 V samples (band i of lane t at i * 8 V + t), as the expectation step
// forms it, into out.
template <int V>
GMMSIG_AVX512 __attribute__((noinline)) void form(const double *dt, const double *A, int n,
                                                  double *out) {
  constexpr int B = 8 * V;
  v8 q[V];
#pragma GCC unroll 4
  for (int k = 0; k < V; k++) q[k] = splat8(0.0);
  for (int i = 0; i < n; i++) {
    v8 d[V];
#pragma GCC unroll 4
    for (int k = 0; k < V; k++) d[k] = load8(dt + i * B + 8 * k);
    for (int j = 0; j < n; j++) {
      const v8 a = splat8(A[i * n + j]);
#pragma GCC unroll 4
      for (int k = 0; k < V; k++) q[k] = q[k] + (d[k] * load8(dt + j * B + 8 * k)) * a;
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < V; k++) store8(out + 8 * k, q[k]);
}

// The same terms in the same order, each product of the upper triangle formed once, stored
// column by column in P and read again for the term below the diagonal.
template <int V>
GMMSIG_AVX512 __attribute__((noinline)) void form_reuse(const double *dt, const double *A, int n,
                                                        double *out, double *P) {
  constexpr int B = 8 * V;
  v8 q[V];
#pragma GCC unroll 4
  for (int k = 0; k < V; k++) q[k] = splat8(0.0);
  for (int i = 0; i < n; i++) {
    v8 d[V];
#pragma GCC unroll 4
    for (int k = 0; k < V; k++) d[k] = load8(dt + i * B + 8 * k);
    const double *column = P + static_cast<size_t>(i) * (i - 1) / 2 * B;
    for (int j = 0; j < i; j++) {
      const v8 a = splat8(A[i * n + j]);
#pragma GCC unroll 4
      for (int k = 0; k < V; k++) q[k] = q[k] + load8(column + j * B + 8 * k) * a;
    }
    const v8 a = splat8(A[i * n + i]);
#pragma GCC unroll 4
    for (int k = 0; k < V; k++) q[k] = q[k] + (d[k] * d[k]) * a;
    for (int j = i + 1; j < n; j++) {
      const v8 b = splat8(A[i * n + j]);
      double *w = P + (static_cast<size_t>(j) * (j - 1) / 2 + i) * B;
#pragma GCC unroll 4
      for (int k = 0; k < V; k++) {
        const v8 p = d[k] * load8(dt + j * B + 8 * k);
        store8(w + 8 * k, p);
        q[k] = q[k] + p * b;
      }
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < V; k++) store8(out + 8 * k, q[k]);
}

// Seconds per call of `work`, the best of three runs of at least 0.2 s each (the clock read
// once every 256 calls, so that it does not weigh on short calls).
template <class Work>
double seconds_per_call(Work work) {
  double best = 1e30;
  for (int run = 0; run < 3; run++) {
    long calls = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    do {
      for (int c = 0; c < 256; c++) work();
      calls += 256;
      elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (elapsed < 0.2);
    if (elapsed / calls < best) best = elapsed / calls;
  }
  return best;
}

// The first 64-byte aligned address from p on.
double *aligned(double *p) {
  return reinterpret_cast<double *>((reinterpret_cast<std::uintptr_t>(p) + 63) &
                                    ~std::uintptr_t{63});
}

template <int V>
void time_form(int n, bool reuse, double multiply_rate) {
  constexpr int B = 8 * V;
  // The differences and the kept products 64-byte aligned, as the kernels' scratch is: a vector
  // load that straddles two cache lines costs more.
  std::vector<double> dt_store(static_cast<size_t>(n) * B + 8), A(static_cast<size_t>(n) * n),
      P_store(static_cast<size_t>(n) * n * B / 2 + B + 8), out(B);
  double *dt = aligned(dt_store.data()), *P = aligned(P_store.data());
  for (size_t i = 0; i < static_cast<size_t>(n) * B; i++)
    dt[i] = 0.1 * static_cast<double>(i % 17) - 0.8;
  for (size_t i = 0; i < A.size(); i++) A[i] = 0.01 * static_cast<double>(i % 13);
  const double s = seconds_per_call([&] {
    if (reuse)
      form_reuse<V>(dt, A.data(), n, out.data(), P);
    else
      form<V>(dt, A.data(), n, out.data());
  });
  const double terms = static_cast<double>(n) * n * B;
  const double ns_per_term = s * 1e9 / terms;
  const double multiplies =
      reuse ? (static_cast<double>(n) * n + n * (n + 1) / 2.0) * B : 2 * terms;
  std::printf("form bands %d samples %d reuse %d ns_per_term %.4f multiply_share %.2f\n", n, B,
              reuse ? 1 : 0, ns_per_term, multiplies / multiply_rate / (s * 1e9));
}

}  // namespace

int main() {
  if (!__builtin_cpu_supports("avx512f")) return 2;
  double sink[8];
  const long rounds = 100000;
  const double s = seconds_per_call([&] { multiplies(rounds, sink); });
  const double rate = 8.0 * 8.0 * rounds / (s * 1e9);
  std::printf("multiply_rate %.2f\n", rate);
  for (int n : {8, 16, 32, 200})
    for (bool reuse : {false, true}) {
      time_form<2>(n, reuse, rate);
      time_form<4>(n, reuse, rate);
    }
  return sink[0] == 12345.0;
}
