/* The class,prior table: reading a set's class priors from delimited text and writing them so that
 * they read back to the same doubles. Part of the decision module (decision.h includes this
 * header); nothing here prints, exits or lets an exception out: entries return a status of
 * storage/status.h and hand texts to a callback.
 *
 * The table is text in the project's table format (docs/textio.md) with a comma as the separator:
 * blanks around a field are not part of it (a title with blanks needs no quotes), a field in
 * double quotes may hold a comma or '#' ("" inside stands for one quote), '#' starting a comment
 * anywhere outside quotes, blank lines skipped, "\r\n" line ends and a UTF-8 byte order mark at the
 * start taken. Lines are at most 16 MiB and fields at most 64 KiB (a longer one is refused with its
 * line). Two fields a row: the class, then its prior.
 *
 * A first line without a number is a header that says how the first column addresses classes
 * (names in any case):
 *   class,prior     a class number when the field is an integer (3, +3, 3.0, 3e0 are one value)
 *                   that exactly one class of the set has, else a class title (exact match) that
 *                   exactly one class has. This is also the rule without a header line.
 *   number,prior    a class number only;
 *   title,prior     a class title only (any text, numbers included);
 *   position,prior  the class's position in the set, 1 for the first class: the only way to reach
 *                   classes that share their number and title (as every class of mixsep's output
 *                   does).
 * A number or title that several classes share addresses none of them: the message lists their
 * positions. The prior is a decimal number (a leading '+' and an exponent allowed), finite and
 * >= 0. Every class of the set gets exactly one row and at least one prior is above 0; only their
 * ratios matter, also where their sum overflows (1e308 for every class is equal priors). */
#ifndef GMMSIG_DECISION_PRIORS_H
#define GMMSIG_DECISION_PRIORS_H

#include <stddef.h> /* size_t */
#include <stdio.h>  /* FILE */

#include "sigset/sigset.h"
#include "storage/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the table from the file at path into priors (S->nclasses entries, in class order).
 * Returns GMMSIG_OK; GMMSIG_IO_ERROR when the file cannot be opened or read; GMMSIG_REJECTED for
 * a null argument, a set without classes, or any fault of the content (an unknown, ambiguous,
 * repeated or missing class, a bad number, a wrong field count, an overlong line or field), with
 * one text to fn: "path:line: field N: why" (or "path: why"); GMMSIG_OUT_OF_MEMORY. User text in
 * messages is quoted with its unprintable bytes as \xHH. priors is written only on GMMSIG_OK. */
int gmmsig_read_priors(const char *path, const SigSet *S, double *priors, gmmsig_message_fn fn,
                       void *user);

/* Parses a table held in memory (length bytes at text, NULs included, need not be
 * NUL-terminated), exactly as gmmsig_read_priors parses a file's content; name stands for the path
 * in the texts (null: "priors"). Returns GMMSIG_OK, GMMSIG_REJECTED or GMMSIG_OUT_OF_MEMORY. */
int gmmsig_parse_priors(const char *text, size_t length, const char *name, const SigSet *S,
                        double *priors, gmmsig_message_fn fn, void *user);

/* Writes priors (S->nclasses entries, accepted by gmmsig_check_priors) as a table that
 * gmmsig_read_priors reads back to the same doubles: a header line, then one row per class in
 * array order. Classes are addressed by number ("class,prior") when the numbers of the set are
 * distinct, else by title ("title,prior", quoted where needed) when the titles are distinct, not
 * empty and hold no line break, else by position ("position,prior"). Priors are written in the
 * shortest decimal form that reads back to the same double.
 * Returns GMMSIG_OK; GMMSIG_REJECTED (nothing written) for a null fd or S or bad priors;
 * GMMSIG_IO_ERROR when the stream reports an error (the caller owns fd and closes it);
 * GMMSIG_OUT_OF_MEMORY. */
int gmmsig_write_priors(FILE *fd, const SigSet *S, const double *priors);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_DECISION_PRIORS_H */
