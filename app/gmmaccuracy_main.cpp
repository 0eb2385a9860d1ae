// gmmaccuracy: compares a classification with reference labels. The program is its in-process entry
// (app/gmmaccuracy.h) under the shared main of app/cli_common.h.
#include "app/cli_common.h"
#include "app/gmmaccuracy.h"

int main(int argc, char **argv) {
  return gmmsig::tool_main(argc, argv, gmmsig::gmmaccuracy_run, "gmmaccuracy");
}
