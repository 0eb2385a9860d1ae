/* Compiled as C: the public header of exp and log must be valid C and its functions callable. */
#include "numerics/elementary/elementary.h"

int elementary_c_header_check(void) {
  double x[3] = {0.0, 1.0, -1.0}, y[3];
  gmmsig_exp_array(x, y, 3);
  return gmmsig_exp(0.0) == 1.0 && gmmsig_log(1.0) == 0.0 && y[0] == 1.0 && y[1] == gmmsig_exp(1.0);
}
