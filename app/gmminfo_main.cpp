// gmminfo: prints what a signature-set file holds. The program is its in-process entry
// (app/gmminfo.h) under the shared main of app/cli_common.h.
#include "app/cli_common.h"
#include "app/gmminfo.h"

int main(int argc, char **argv) {
  return gmmsig::tool_main(argc, argv, gmmsig::gmminfo_run, "gmminfo");
}
