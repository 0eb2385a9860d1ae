/* exp and log of gmmsig's own: the same bits on every processor, in every kernel family and in
 * every program, correctly rounded to nearest in all but a documented set of cases. The C
 * library's exp and log differ between its processor-specific variants in their last bit; these
 * depend on neither the processor, nor the compiler's choice of instructions, nor the C library.
 *
 * Method (docs/elementary.md gives the error analysis and the measurements): table-driven
 * reductions evaluated in double-double arithmetic with IEEE double additions, subtractions and
 * multiplications only, in one fixed order (no fused multiply-add: exact products come from
 * Veltkamp's splitting and Dekker's product), then a rounding test.
 *   exp: x = n ln2/256 + r, exp x = 2^(n >> 8) 2^((n & 255)/256) exp r, |r| < 0.00136.
 *   log: x = 2^e m, log x = e ln2 + log(1/c) + log1p(m c - 1), c from a table of 256 entries,
 *   |m c - 1| <= 2^-8.
 * A first step, within a relative 2^-70 (exp) or 2^-67 (log) of the exact value, decides the
 * rounding for all but about one argument in 2^14. The others take a second step in double-double
 * arithmetic throughout, within 2^-99. Where exp's argument is below 2^-12 in magnitude or log's
 * within 2^-8 of 1, the values that lie closest to a midpoint between two doubles (exp(2^-53),
 * for one) go on to a third step that decides on exact sums, whatever the distance.
 *
 * Not correctly rounded: only arguments outside those two ranges whose exact value lies within a
 * relative 2^-98 of a midpoint (about one argument in 2^45; none was found among the 8.4e7
 * arguments tested); the result is then the double nearest the second step's value, at most a
 * relative 2^-98 beyond half a unit in the last place from the exact value.
 *
 * Special values: exp(NaN) and log(NaN) are that NaN, quiet. exp(+inf) = +inf, exp(-inf) = +0;
 * exp(x) = +inf from x = 0x1.62e42fefa39f0p+9 (709.782712893384) on, where the rounded value
 * overflows, and +0 from x = -745.1332191019412 down, where it is at most half the smallest
 * subnormal number; subnormal results are correctly rounded too. log(+-0) = -inf, log(+inf) =
 * +inf, log(x) for x < 0 (-inf included) is a quiet NaN, log(1) = +0. errno is never set and the
 * floating-point exception flags are unspecified. The rounding mode must be the default one, to
 * nearest. Safe from any thread; nothing is kept between calls. */
#ifndef GMMSIG_ELEMENTARY_ELEMENTARY_H
#define GMMSIG_ELEMENTARY_ELEMENTARY_H

#include <stddef.h> /* size_t */

#ifdef __cplusplus
extern "C" {
#endif

/* e^x, as above. */
double gmmsig_exp(double x);

/* The natural logarithm of x, as above. */
double gmmsig_log(double x);

/* y[i] = gmmsig_exp(x[i]) for i < n, bit for bit, several values at a time in the kernel family
 * the processor check chooses (numerics/kernels/processor.h; GMMSIG_ISA). y may be x; otherwise
 * the arrays must not overlap. n == 0 reads and writes nothing (x and y may then be null). */
void gmmsig_exp_array(const double *x, double *y, size_t n);

/* y[i] = gmmsig_log(x[i]) for i < n, bit for bit, as gmmsig_exp_array. */
void gmmsig_log_array(const double *x, double *y, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_ELEMENTARY_ELEMENTARY_H */
