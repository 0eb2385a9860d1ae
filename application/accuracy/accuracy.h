/* Accuracy assessment of a classification: a confusion matrix of reference labels against
 * predicted labels, and the measures read from it (overall accuracy, Cohen's kappa with its
 * standard error, per-class producer's and user's accuracy and F1). Nothing here prints or exits;
 * entries return a status of storage/status.h.
 *
 * Layout: row i is reference class i, column j predicted class j, classes in ascending label
 * order; one more column, "unlabelled", counts samples with a reference class for which the
 * classification gave no class (unclassified or rejected). Such samples count in the total, so
 * they lower the overall and producer's accuracies as errors of omission; they have no row.
 *
 * Measures, with N the total, n_ij the counts, n_i+ row totals and n_+j column totals (the
 * unlabelled column included in N and in the row totals):
 *   overall accuracy  p_o = sum_i n_ii / N
 *   chance agreement  p_e = sum_i n_i+ n_+i / N^2
 *   kappa             (p_o - p_e) / (1 - p_e); not a number when p_e is 1
 *   standard error    sqrt(var), the large-sample (delta-method) variance of Fleiss, Cohen and
 *                     Everitt (1969), as used in remote-sensing accuracy assessment:
 *     var = 1/N [ t1 (1 - t1) / (1 - t2)^2 + 2 (1 - t1)(2 t1 t2 - t3) / (1 - t2)^3
 *                 + (1 - t1)^2 (t4 - 4 t2^2) / (1 - t2)^4 ]
 *     with t1 = p_o, t2 = p_e, t3 = sum_i n_ii (n_i+ + n_+i) / N^2,
 *          t4 = sum_i sum_j n_ij (n_j+ + n_+i)^2 / N^3 (the unlabelled column has n_j+ = 0);
 *   producer's accuracy of class i  n_ii / n_i+  (not a number without reference samples)
 *   user's accuracy of class i      n_ii / n_+i  (not a number when never predicted)
 *   F1 of class i                   2 n_ii / (n_i+ + n_+i), the harmonic mean of the two where
 *                                   both exist, 0 for a class never predicted correctly.
 */
#ifndef GMMSIG_ACCURACY_ACCURACY_H
#define GMMSIG_ACCURACY_ACCURACY_H

#include <stddef.h> /* size_t */

#include "storage/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gmmsig_confusion gmmsig_confusion;

/* A new, empty matrix whose classes are those its samples bring (reference or predicted), or null
 * when memory ran out. The matrix is sparse: its memory grows with the classes and the cells that
 * hold a count, not with the square of the class count, so a column of identifiers taken for
 * labels costs what its samples cost (and gmmsig_confusion_set_max_classes stops it early). */
gmmsig_confusion *gmmsig_confusion_new(void);

/* Releases M; null does nothing. */
void gmmsig_confusion_free(gmmsig_confusion *M);

/* Fixes the classes to the n labels given (repeats are merged): a later sample with a reference or
 * predicted label outside them is refused. Call it before adding samples. Returns GMMSIG_OK,
 * GMMSIG_REJECTED (null M or labels with n > 0, n < 0, or M already holds samples) or
 * GMMSIG_OUT_OF_MEMORY. */
int gmmsig_confusion_set_classes(gmmsig_confusion *M, const long *labels, int n);

/* Caps the classes at max_classes (0: no cap, the default): a later sample that would bring one
 * class more is refused as gmmsig_confusion_add says. Returns GMMSIG_OK, or GMMSIG_REJECTED for a
 * null M, a negative max_classes or one below the classes M holds. */
int gmmsig_confusion_set_max_classes(gmmsig_confusion *M, int max_classes);

/* Counts n samples: reference[s] against predicted[s], or in the unlabelled column when
 * unlabelled is not null and unlabelled[s] != 0 (predicted[s] is then not read). Returns
 * GMMSIG_OK; GMMSIG_REJECTED for a null M, reference or predicted with n > 0, or, when the classes
 * are fixed, a label outside them, or, under a cap, a label that would make one class more than
 * the cap: then *bad (when not null) receives the position of the first such sample and nothing of
 * this call is counted; GMMSIG_OUT_OF_MEMORY, with nothing of this call counted. */
int gmmsig_confusion_add(gmmsig_confusion *M, const long *reference, const long *predicted,
                         const unsigned char *unlabelled, size_t n, size_t *bad);

/* Number of classes (rows) so far; 0 for null. */
int gmmsig_confusion_nclasses(const gmmsig_confusion *M);

/* Label of class i (ascending order); 0 for a bad i. */
long gmmsig_confusion_label(const gmmsig_confusion *M, int i);

/* Count of row i, column j; j == nclasses is the unlabelled column. 0 for a bad position. */
long long gmmsig_confusion_count(const gmmsig_confusion *M, int i, int j);

/* Row i of the matrix into counts (nclasses + 1 entries, the unlabelled column last), in time
 * proportional to the row's length and the cells it holds, for writers of the whole matrix.
 * Returns GMMSIG_OK; GMMSIG_REJECTED for a null argument or a bad i; GMMSIG_OUT_OF_MEMORY. */
int gmmsig_confusion_row(const gmmsig_confusion *M, int i, long long *counts);

/* The measures of the matrix as described at the top of this header. */
typedef struct gmmsig_accuracy {
  long long total;      /* N */
  long long correct;    /* sum of the diagonal */
  long long unlabelled; /* the unlabelled column's total */
  double overall;       /* p_o */
  double chance;        /* p_e */
  double kappa;
  double kappa_se; /* standard error of kappa; not a number with kappa */
} gmmsig_accuracy;

typedef struct gmmsig_class_accuracy {
  long label;
  long long reference; /* n_i+ */
  long long predicted; /* n_+i */
  long long correct;   /* n_ii */
  double producers;    /* producer's accuracy */
  double users;        /* user's accuracy */
  double f1;
} gmmsig_class_accuracy;

/* Fills *out. Returns GMMSIG_OK, or GMMSIG_REJECTED for a null argument or a matrix without
 * samples (every measure needs at least one). */
int gmmsig_confusion_measures(const gmmsig_confusion *M, gmmsig_accuracy *out);

/* Fills *out for class i. GMMSIG_REJECTED for a null argument or a bad i. */
int gmmsig_confusion_class_measures(const gmmsig_confusion *M, int i, gmmsig_class_accuracy *out);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_ACCURACY_ACCURACY_H */
