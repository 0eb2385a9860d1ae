/* The bands a signature set was fitted on, kept in its file beside the set: their positions in
 * the source (band or column numbers from 1) and, where the source has them, their descriptions.
 *
 * The record is one line of words at set level after the last "endclass:":
 *
 *     fitted-bands 3 4=near%20infrared 3=red 2
 *
 * the marker word, the band count, then one word per band: its position, and "=" and its
 * description where it has one. Descriptions are percent-encoded (%XX, two upper-case hex digits)
 * for ':', '%', every byte up to the blank and DEL, and every byte that is not part of valid UTF-8,
 * so no word of the record ends in ':' and none is read as a tag: the format's reader skips
 * every word of it, and a set written with it reads as the same set. The record is not part of
 * SigSet, whose layout is fixed; these entries work on the file text beside the set reader.
 * They never print and never end the process: texts go to the message callback.
 */
#ifndef GMMSIG_SIGSET_BAND_RECORD_H
#define GMMSIG_SIGSET_BAND_RECORD_H

#include <stdio.h> /* FILE */

#include "storage/status.h" /* GMMSIG_OK, gmmsig_message_fn */

#ifdef __cplusplus
extern "C" {
#endif

/* The source's band descriptions contradict the record (or the source lacks a recorded band):
 * the message names both. */
#define GMMSIG_BANDS_CONTRADICT (-10)

/* nbands 0: no record. Otherwise positions[i] >= 1 is the source band of the set's band i and
 * descriptions[i] its description, "" where the source had none (owned by the record). */
typedef struct {
  int nbands;
  int *positions;
  char **descriptions;
} GmmsigBandRecord;

/* An empty record (nbands 0, null arrays). */
void gmmsig_band_record_init(GmmsigBandRecord *r);

/* Releases what r owns and leaves it empty; a null r is ignored. */
void gmmsig_band_record_release(GmmsigBandRecord *r);

/* Sets r (released first) to nbands bands at positions (each >= 1) with descriptions (null, or
 * nbands texts, null entries meaning none), copied. GMMSIG_OK; GMMSIG_REJECTED for a null r,
 * nbands < 1, a null positions or a position < 1 (r left empty); GMMSIG_OUT_OF_MEMORY (r left
 * empty). */
int gmmsig_band_record_set(GmmsigBandRecord *r, int nbands, const int *positions,
                           const char *const *descriptions);

/* Writes r as one line ending in a line feed to fd, from its position: the caller writes it after
 * the set (gmmsig_write_sigset_exact). GMMSIG_OK when every byte reached the stream (fd is
 * flushed, not closed); GMMSIG_IO_ERROR when a write or the flush failed or the stream's error
 * flag was already set; GMMSIG_REJECTED for a null fd, r or an empty record (nothing written). */
int gmmsig_band_record_write(FILE *fd, const GmmsigBandRecord *r);

/* Reads fd to its end and sets r (released first) to the record of the set the text holds: the
 * last record at set level that no "class:" follows, words read with the format's levels ("title:"
 * and "classtitle:" take the rest of their line). A set without a record leaves r empty. A
 * record that is not well formed (a count that is not nbands, the set's band count; too few
 * words; a position that is not a number from 1; a bad %-escape) leaves r empty and hands one
 * text, "band record ignored: <why>\n", to fn(user, text).
 * GMMSIG_OK; GMMSIG_IO_ERROR (a read error; r empty); GMMSIG_OUT_OF_MEMORY (r empty);
 * GMMSIG_REJECTED for a null fd or r. */
int gmmsig_band_record_read(FILE *fd, int nbands, GmmsigBandRecord *r, gmmsig_message_fn fn,
                            void *user);

/* The rule of every front end that applies a set with a record to a source without a band list
 * of its own: the set's band i is the source's band r->positions[i], provided the source has it
 * and, where both have a description, the two are the same text. source_descriptions: null, or
 * source_nbands texts (null or "" where the source has none). source_name and set_name name the
 * two in the message. Writes r->nbands band numbers from 1 to bands and returns GMMSIG_OK; or
 * returns GMMSIG_BANDS_CONTRADICT with one text to fn naming the band, the source and the set
 * (bands unspecified); GMMSIG_OUT_OF_MEMORY; GMMSIG_REJECTED for a null r or bands, an empty
 * record or a negative source_nbands. A band list the user gives overrides the record: front ends
 * then do not call this. */
int gmmsig_band_record_match(const GmmsigBandRecord *r, int source_nbands,
                             const char *const *source_descriptions, const char *source_name,
                             const char *set_name, int *bands, gmmsig_message_fn fn, void *user);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_SIGSET_BAND_RECORD_H */
