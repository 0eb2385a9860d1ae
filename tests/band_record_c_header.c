/* Compiled as C: the public header of the band record must be valid C and its functions
 * callable. */
#include "sigset/band_record.h"

int band_record_c_header_check(void) {
  GmmsigBandRecord r;
  const int positions[2] = {2, 1};
  const char *descriptions[2] = {"red", 0};
  int bands[2] = {0, 0};
  int ok;
  gmmsig_band_record_init(&r);
  ok = gmmsig_band_record_set(&r, 2, positions, descriptions) == GMMSIG_OK &&
       gmmsig_band_record_match(&r, 2, 0, "a", "b", bands, 0, 0) == GMMSIG_OK && bands[0] == 2 &&
       bands[1] == 1;
  gmmsig_band_record_release(&r);
  return ok && r.nbands == 0;
}
