// The array entries of exp and log in the portable kernel family (4 lanes; see exp_log_vector.h).
#include "numerics/elementary/elementary.h"
#include "numerics/elementary/exp_log.h"
#include "numerics/elementary/families.h"

#define GMMSIG_ELEMENTARY_LANES 4
#define GMMSIG_ELEMENTARY_FAMILY portable
#include "numerics/elementary/exp_log_vector.h"
