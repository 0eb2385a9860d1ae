// The array entries of exp and log in the avx512 kernel family (8 lanes; see exp_log_vector.h).
#include "numerics/elementary/elementary.h"
#include "numerics/elementary/exp_log.h"
#include "numerics/elementary/families.h"

#define GMMSIG_ELEMENTARY_LANES 8
#define GMMSIG_ELEMENTARY_FAMILY avx512
#include "numerics/elementary/exp_log_vector.h"
