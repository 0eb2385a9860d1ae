/* Compiled as C: the public header of contextual labelling must be valid C and its functions
 * callable. */
#include "application/contextual/contextual.h"

int contextual_c_header_check(void) {
  const double scores[2] = {0.0, -1.0};
  int label = -9;
  gmmsig_contextual_window w = {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 2, scores, 0};
  gmmsig_contextual_stats stats;
  gmmsig_contextual_stats_init(&stats, 2);
  return gmmsig_contextual_labels(&w, 1.0, 1, 1, &label, 0) == GMMSIG_OK && label == 0 &&
         gmmsig_contextual_stats_add(&stats, &w) == GMMSIG_OK && stats.sites == 1;
}
