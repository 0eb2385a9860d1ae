/* Signature-set text format: writing a SigSet as tagged text and reading such text back.
 *
 * The text is a sequence of words; tags end in a colon. "title:", "nbands:" and "class:" ...
 * "endclass:" at the set level; "classnum:", "classtitle:", "classtype:" and "subclass:" ...
 * "endsubclass:" inside a class; "pi:", "means:" and "covar:" inside a subclass. Lines and
 * indentation mean nothing to the reader, except that a title is the rest of its tag's line.
 */
#ifndef GMMSIG_SIGSET_SIGFILE_H
#define GMMSIG_SIGSET_SIGFILE_H

#include <stdio.h> /* FILE */

#include "sigset/sigset.h"
#include "storage/status.h" /* GMMSIG_OK, gmmsig_message_fn */

#ifdef __cplusplus
extern "C" {
#endif

/* The largest band count the reader accepts. It bounds every subclass a file can create to
 * GMMSIG_MAX_NBANDS means and a GMMSIG_MAX_NBANDS x GMMSIG_MAX_NBANDS covariance. */
#define GMMSIG_MAX_NBANDS 512

/* Storage budget of one read: the subclasses a read creates may hold, in all, at most
 * GMMSIG_READ_STORAGE_BASE bytes plus GMMSIG_READ_STORAGE_PER_BYTE bytes for every byte read so far
 * (a subclass of n bands counts (2 n^2 + n) doubles plus its record). A file written by
 * I_WriteSigSet carries at least two bytes of text per stored value, so it always stays within the
 * budget; a hostile file of empty subclasses of many bands cannot make a reader allocate more than
 * a small multiple of its own length. */
#define GMMSIG_READ_STORAGE_BASE (64ULL << 20)
#define GMMSIG_READ_STORAGE_PER_BYTE 16ULL

/* The longest word, number or title the reader takes, in bytes (1 MiB). The format sets no limit;
 * the words of a file that gmmsig writes are tags and numbers of at most 25 bytes, and its titles
 * are the names users gave. A longer word, number or title ends the reading where it is met, as
 * the end of input does (everything begun before it stays in the set), so a text without white
 * space (/dev/zero, a binary file) costs at most this much memory and is done with quickly. */
#define GMMSIG_READ_MAX_WORD (1 << 20)

/* Writes S to fd from its current position: "title: <title>", "nbands: <n>", then every class
 * whose used flag is not 0, in array order, with all of its subclasses. Integers in decimal,
 * pi, means and covariances with "%g" (six significant digits). Titles are written as stored, one
 * blank after the tag. fd is neither flushed nor closed, S is not changed, and nothing is reported:
 * the caller checks ferror/fclose on fd to learn whether the output was written. */
void I_WriteSigSet(FILE *fd, const SigSet *S);

/* Reads fd to its end (or up to the storage budget below) and builds S from it. S is reset with
 * I_InitSigSet first, so pass a set that owns nothing; afterwards S owns its title, classes and
 * subclasses (release with I_DeallocSigSet). Writes the line "get_class" to standard output for
 * every class it starts, and nothing else.
 *
 * The reader never fails: words that are not tags of the current level are ignored, a value that
 * cannot be read leaves its field (and the rest of its list) as it was and is then skipped as a
 * word, surplus values are ignored, and the end of input at any level keeps everything begun.
 *
 * Choices of this reader:
 *  - Titles: exactly one blank directly after "title:"/"classtitle:" separates the tag from the
 *    title and is dropped; the rest of the line is the title verbatim (further blanks and tabs
 *    included), except that carriage returns at its end (CRLF files) are dropped and a NUL byte
 *    ends it. So writing and reading again gives back the same title.
 *  - Words, numbers and titles of at most GMMSIG_READ_MAX_WORD bytes: a longer one ends reading.
 *  - Band count: "nbands:" read while the set has no subclass yet sets nbands; a value below 0 or
 *    above GMMSIG_MAX_NBANDS sets it to 0. Once any subclass exists, later band counts are ignored
 *    (the number is still read and dropped). So every subclass has the set's final nbands and no
 *    value is ever read into storage of another size. A band count that cannot be read leaves
 *    nbands as it was, as for every other field.
 *  - Storage budget: a "subclass:" whose storage would exceed the budget above is not created and
 *    reading ends there, as at the end of input: everything begun before it stays in the set. */
void I_ReadSigSet(FILE *fd, SigSet *S);

/* I_ReadSigSet (the same reading, "get_class" lines and exhaustion exit) that also stores in *cut
 * (when not null) 1 when the reading ended at a word, number or title longer than
 * GMMSIG_READ_MAX_WORD, else 0: for programs that must say why a file gave them nothing. */
void gmmsig_read_sigset_checked(FILE *fd, SigSet *S, int *cut);

/* I_ReadSigSet for a host process: the same reading, with every choice above, and the same set,
 * but nothing is printed and the process never ends. The "get_class\n" text of every class goes
 * to fn(user, text) instead of standard output (a null fn discards it).
 *
 * Returns:
 *   GMMSIG_OK: S holds the set, as I_ReadSigSet leaves it;
 *   GMMSIG_IO_ERROR: the stream reported a read error (ferror); S holds what was read before it,
 *     exactly as I_ReadSigSet would leave it (it takes a read error for the end of input);
 *   GMMSIG_OUT_OF_MEMORY: memory ran out; everything the call built, titles included, has been
 *     released, and S is empty as I_InitSigSet leaves it;
 *   GMMSIG_REJECTED: fd or S is null, and nothing is read or changed; or the reading ended at a
 *     word, number or title longer than GMMSIG_READ_MAX_WORD (not a signature-set file), and S
 *     holds what was read before it, as I_ReadSigSet leaves it.
 * In every case S owns nothing but what it holds: release it with its titles as after
 * I_ReadSigSet. */
int gmmsig_read_sigset(FILE *fd, SigSet *S, gmmsig_message_fn fn, void *user);

/* Writes S to fd in the tagged format of I_WriteSigSet, line for line, with two differences:
 *   - Numbers: every pi, mean and covariance value in the shortest decimal form that reads back
 *     (with "%lf", as every reader of the format reads it) to the same double, bit for bit:
 *     negative zero as "-0", subnormals and the extremes included. The form is the same in every
 *     locale (a point as the decimal separator, an exponent as "e+NN"/"e-NN" where that is
 *     shorter). Infinities are written "inf" and "-inf"; a not-a-number "nan", or "-nan" when its
 *     sign bit is set, and reads back as a quiet not-a-number of that sign (its payload is not
 *     kept).
 *   - Titles never end their line early: every line feed and carriage return in the set or a class
 *     title is written as a blank, so the reader gets back a title of the same length with blanks
 *     in those places, and no word of a title is ever read as a tag.
 * fd is flushed, not closed; S is not changed.
 *
 * Returns GMMSIG_OK when every byte reached the stream (the caller still checks fclose of a file);
 * GMMSIG_IO_ERROR when a write or the flush failed, or the stream's error flag was already set;
 * GMMSIG_REJECTED when fd or S is null, or S has more than GMMSIG_MAX_NBANDS bands, which the
 * reader refuses (nothing written). */
int gmmsig_write_sigset_exact(FILE *fd, const SigSet *S);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_SIGSET_SIGFILE_H */
