/* Compiled as C: the public header of the accuracy module must be valid C and its functions
 * callable. */
#include <stddef.h> /* NULL */

#include "application/accuracy/accuracy.h"

int accuracy_c_header_check(void) {
  const long reference[3] = {1, 2, 2}, predicted[3] = {1, 2, 1};
  gmmsig_accuracy a;
  gmmsig_confusion *M = gmmsig_confusion_new();
  int ok = M != NULL && gmmsig_confusion_add(M, reference, predicted, NULL, 3, NULL) == GMMSIG_OK &&
           gmmsig_confusion_measures(M, &a) == GMMSIG_OK && a.correct == 2 && a.total == 3;
  gmmsig_confusion_free(M);
  return ok;
}
