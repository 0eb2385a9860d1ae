// gmmfit: estimates class signatures and writes a signature-set file. The program is its in-process
// entry (app/gmmfit.h) under the shared main of app/cli_common.h.
#include "app/cli_common.h"
#include "app/gmmfit.h"

int main(int argc, char **argv) {
  return gmmsig::tool_main(argc, argv, gmmsig::gmmfit_run, "gmmfit");
}
