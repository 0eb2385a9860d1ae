/* Contextual labelling: labels that respect space. Every class's score at every pixel (its
 * log-likelihood plus the log of its prior, the values that decide the pixel on its own) is
 * combined with a Potts prior over the 8 neighbours, and the labels are found by iterated
 * conditional modes (Besag 1986, "On the statistical analysis of dirty pictures", J. R. Statist.
 * Soc. B 48(3), 259-302): starting from the per-pixel labels, each pixel takes in turn the label k
 * with the largest
 *     score_k + weight * n_k,     n_k = neighbours (of 8) that carry label k now,
 * the pixels visited in a fixed colouring of four colours by row and column parity (no two
 * neighbours share a colour, so the updates of one colour are independent and never oscillate),
 * for a fixed number of sweeps of the four colours. The label of a pixel then depends only on the
 * scores within 4 x sweeps pixels of it, so windows with a halo of gmmsig_contextual_halo give
 * the same labels, bit for bit, for every strip height, tile size and thread count.
 *
 * The weight is estimated from the image by default: maximum pseudo-likelihood (Besag 1975,
 * "Statistical analysis of non-lattice data", The Statistician 24(3), 179-195) of the per-pixel
 * labels under the Potts model, from exact integer counts of neighbour configurations (so the
 * estimate does not depend on how the image is cut), divided by the square of the labels'
 * reliability
 *     r = max(1/2, 1 - e K / (K - 1)),
 * with K the number of labels and e the mean of 1 - the largest per-pixel posterior, the expected
 * rate of per-pixel errors (counted exactly too, over the pixels of even row and even column: a
 * quarter is plenty for a mean and saves the exponentials). Label noise that replaces a label by
 * another at rate e shrinks the agreement of neighbours by the factor r at each end, and the
 * pseudo-likelihood estimate on the noisy labels with it (to first order in the weight): the
 * division undoes that. See docs/contextual.md.
 *
 * Pixels and their meaning (flags, one byte per pixel):
 *   - GMMSIG_CONTEXTUAL_NODATA: no data. Label GMMSIG_CONTEXTUAL_NO_LABEL; never votes.
 *   - GMMSIG_CONTEXTUAL_REJECTED: rejected by the per-pixel tests (distance, posterior). The
 *     rejection stays per pixel: label GMMSIG_CONTEXTUAL_REJECT_LABEL, and the pixel never votes
 *     (its cover is unknown, as for nodata).
 *   - a pixel where no class has a score that is a number above -infinity has no label
 *     (GMMSIG_CONTEXTUAL_NO_LABEL) and never votes.
 * Scores that are not numbers never win; +infinity wins (ties to the first label in order). With
 * weight 0 the labels are the per-pixel labels: the first label with the largest score.
 *
 * Labels are whatever the caller scores: supervised classes (class log-likelihood + ln prior) or
 * the components of a segmentation (ln prior + ln weight + log density, the weight included as the
 * per-pixel segmentation includes it). Nothing here prints or exits; entries return a status of
 * storage/status.h.
 */
#ifndef GMMSIG_CONTEXTUAL_CONTEXTUAL_H
#define GMMSIG_CONTEXTUAL_CONTEXTUAL_H

#include <stdint.h> /* uint64_t */

#include "storage/status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GMMSIG_CONTEXTUAL_NODATA 1   /* flag: no data at the pixel */
#define GMMSIG_CONTEXTUAL_REJECTED 2 /* flag: rejected by the per-pixel tests */

#define GMMSIG_CONTEXTUAL_NO_LABEL (-1)     /* nodata, or no class can take the pixel */
#define GMMSIG_CONTEXTUAL_REJECT_LABEL (-2) /* rejected pixel */

#define GMMSIG_CONTEXTUAL_DEFAULT_SWEEPS 5
#define GMMSIG_CONTEXTUAL_MAX_SWEEPS 64
/* Largest weight the estimate gives (per-pixel labels that agree everywhere have an unbounded
 * pseudo-likelihood estimate) and the largest a caller may fix. */
#define GMMSIG_CONTEXTUAL_MAX_WEIGHT 16.0

/* Neighbour configurations counted for the estimate: a partition of the voting neighbours (0 to 8)
 * by label (67 of them) times the count of the pixel's own label among them (0 to 8). */
#define GMMSIG_CONTEXTUAL_CONFIGURATIONS (67 * 9)

/* The halo a window needs beyond the core on every side, or as many pixels as the image has there:
 * 4 x sweeps + 1 pixels (the reach of the sweeps, and one more for the final labels of the core's
 * neighbours that the posteriors read). 0 for sweeps < 1. */
int gmmsig_contextual_halo(int sweeps);

/* A window of an image: rows x cols pixels at image position (row0, col0), of which the core
 * core_rows x core_cols at (core_row, core_col) inside the window is what the call decides; the
 * rest is its halo. scores holds rows * cols * nlabels doubles (the labels of one pixel after
 * another, pixels row after row); flags rows * cols bytes (null: every pixel has data and none is
 * rejected). Pixels outside the image do not exist (they never vote). */
typedef struct gmmsig_contextual_window {
  long image_rows, image_cols;
  long row0, col0;
  long rows, cols;
  long core_row, core_col, core_rows, core_cols;
  int nlabels;
  const double *scores;
  const unsigned char *flags;
} gmmsig_contextual_window;

/* Labels of the window's core under the Potts prior of the given weight (0 to
 * GMMSIG_CONTEXTUAL_MAX_WEIGHT) after `sweeps` sweeps (1 to GMMSIG_CONTEXTUAL_MAX_SWEEPS; weight 0
 * needs no sweeps and ignores the count). The window needs a halo of gmmsig_contextual_halo(sweeps)
 * beyond the core on every side, or to reach the image's edge there (none for weight 0).
 * labels (core_rows * core_cols ints, row after row) receives the label positions 0 .. nlabels - 1
 * or the negative labels above. posterior, when not null (core_rows * core_cols * nlabels
 * doubles), receives the regularised posterior of every label: the posterior (gmmsig_posteriors,
 * equal priors) of score_k + weight * n_k with n_k counted on the final labels of the
 * neighbours, i.e. the probability of each label given the pixel's data and its neighbours'
 * labels; not a number for nodata pixels. Its winner is the pixel's label wherever the sweeps have
 * settled (a pixel whose neighbours still changed in the last sweep may differ).
 * threads: workers of the sweeps (0 = every core); the result does not depend on it.
 * Returns GMMSIG_OK; GMMSIG_REJECTED with nothing written for a null argument, nlabels < 1, a
 * core outside the window or the window outside the image, a halo too thin, a weight or sweep
 * count out of range (not a number included); GMMSIG_OUT_OF_MEMORY. */
int gmmsig_contextual_labels(const gmmsig_contextual_window *window, double weight, int sweeps,
                             int threads, int *labels, double *posterior);

/* Exact statistics of the weight estimate: integer counts, so that windows may be counted in any
 * order and merged (a reduction over tiles or over the blocks of a distributed array gives the
 * same estimate). Plain data: zero it with gmmsig_contextual_stats_init. */
typedef struct gmmsig_contextual_stats {
  int nlabels;
  uint64_t sites;       /* pixels counted: with data, not rejected, with a label */
  uint64_t error_sites; /* the sites of even image row and even image column */
  uint64_t error_units; /* sum over those of round(2^32 * (1 - largest posterior)) */
  uint64_t counts[GMMSIG_CONTEXTUAL_CONFIGURATIONS];
} gmmsig_contextual_stats;

/* Empties stats for images of nlabels labels. */
void gmmsig_contextual_stats_init(gmmsig_contextual_stats *stats, int nlabels);

/* Counts the core pixels of a window: the configuration of each site's voting neighbours under
 * the per-pixel labels, and its expected error. The window needs a halo of 1 beyond the core on
 * every side, or to reach the image's edge there. Returns GMMSIG_OK; GMMSIG_REJECTED (nothing
 * counted) for a null argument, a window as gmmsig_contextual_labels refuses it, or nlabels other
 * than the stats'. */
int gmmsig_contextual_stats_add(gmmsig_contextual_stats *stats,
                                const gmmsig_contextual_window *window);

/* Adds the counts of from into into. GMMSIG_REJECTED for null or different nlabels. */
int gmmsig_contextual_stats_merge(gmmsig_contextual_stats *into,
                                  const gmmsig_contextual_stats *from);

/* What the estimate found. */
typedef struct gmmsig_contextual_estimate {
  double weight;            /* the estimated weight: pseudo_likelihood / reliability^2, capped */
  double pseudo_likelihood; /* the maximum pseudo-likelihood weight of the per-pixel labels */
  double error_rate;        /* e: mean expected per-pixel error */
  double reliability;       /* r = max(1/2, 1 - e K / (K - 1)) */
} gmmsig_contextual_estimate;

/* The weight from the counts: the pseudo-likelihood weight (the root of the derivative of the
 * concave log pseudo-likelihood in [0, GMMSIG_CONTEXTUAL_MAX_WEIGHT], found by bisection to the
 * last bit; 0 when the labels agree with their neighbours no more than chance, the cap when they
 * agree everywhere), corrected and capped as above. Weight 0 for a single label or no site.
 * A function of the counts alone. GMMSIG_REJECTED for null arguments. */
int gmmsig_contextual_estimate_weight(const gmmsig_contextual_stats *stats,
                                      gmmsig_contextual_estimate *out);

/* The strip-wise driver. The caller scores windows on request (score), the driver labels them
 * and hands back each core (write), top to bottom and left to right, holding one window at a
 * time. score fills scores (rows * cols * nlabels) and flags (rows * cols bytes, zeroed before the
 * call) of the image window at (row0, col0); write receives the core's labels and, when asked for,
 * regularised posteriors (as gmmsig_contextual_labels gives them). A status other than
 * GMMSIG_OK from either stops the run and is returned. */
typedef int (*gmmsig_contextual_score_fn)(void *user, long row0, long col0, long rows, long cols,
                                          double *scores, unsigned char *flags);
typedef int (*gmmsig_contextual_write_fn)(void *user, long row0, long col0, long rows, long cols,
                                          const int *labels, const double *posterior);
/* Progress: pass 1 is the estimate (only when the weight is estimated), pass 2 the labelling;
 * done of total pixels of that pass. */
typedef void (*gmmsig_contextual_progress_fn)(void *user, int pass, long done, long total);

typedef struct gmmsig_contextual_options {
  int estimate_weight; /* non-zero: estimate the weight (a first pass over the image) */
  double weight;       /* the weight when not estimated: 0 .. GMMSIG_CONTEXTUAL_MAX_WEIGHT */
  int sweeps;          /* 1 .. GMMSIG_CONTEXTUAL_MAX_SWEEPS */
  int threads;         /* workers of the sweeps, 0 = every core */
  int posterior;       /* non-zero: hand regularised posteriors to write */
  long tile_rows;      /* core rows of a window; 0 = chosen from the memory budget */
  long tile_cols;      /* core columns of a window; 0 = chosen from the memory budget */
  double memory_mb;    /* budget of the driver's buffers in MB; 0 = 64 */
  gmmsig_contextual_progress_fn progress;
  gmmsig_message_fn message; /* one line with the weight used */
  void *user;                /* handed to progress and message */
} gmmsig_contextual_options;

/* The defaults: the weight estimated, GMMSIG_CONTEXTUAL_DEFAULT_SWEEPS sweeps, one thread, no
 * posteriors, tiles from a 64 MB budget, no callbacks. */
gmmsig_contextual_options gmmsig_contextual_default_options(void);

/* Labels an image of image_rows x image_cols pixels and nlabels labels: with the weight estimated,
 * a first pass scores the image in windows with a halo of 1 and counts it; then windows with the
 * halo of the sweeps are scored and labelled. out (may be null) receives the estimate (the
 * weight used in out->weight; for a fixed weight only that is set, the rest not a number). The
 * driver's buffers stay within the budget when the tiles are chosen by it (windows of at most
 * budget / (16 nlabels + 9) pixels, strips of whole rows when they fit, else square tiles), as
 * long as the budget holds a window of one core pixel and its halo, (1 + 2 halo)^2 pixels: that
 * is the smallest window.
 * Returns GMMSIG_OK; GMMSIG_REJECTED for bad options or sizes (text to message), a callback's
 * status, or GMMSIG_OUT_OF_MEMORY. */
int gmmsig_contextual_run(long image_rows, long image_cols, int nlabels,
                          const gmmsig_contextual_options *options,
                          gmmsig_contextual_score_fn score, gmmsig_contextual_write_fn write,
                          void *user, gmmsig_contextual_estimate *out);

#ifdef __cplusplus
}

namespace gmmsig {

class ThreadPool;

/* gmmsig_contextual_labels and gmmsig_contextual_stats_add on the workers of a pool the caller
 * keeps (null: the calling thread), so that a caller labelling many windows starts no thread per
 * window. The same results, bit for bit, for every pool. */
int contextual_labels(const gmmsig_contextual_window *window, double weight, int sweeps,
                      ThreadPool *pool, int *labels, double *posterior);
int contextual_stats_add(gmmsig_contextual_stats *stats, const gmmsig_contextual_window *window,
                         ThreadPool *pool);

}  // namespace gmmsig
#endif

#endif /* GMMSIG_CONTEXTUAL_CONTEXTUAL_H */
