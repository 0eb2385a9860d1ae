// gmmclassify: scores samples against a signature set and writes their labels. The program is its
// in-process entry (app/gmmclassify.h) under the shared main of app/cli_common.h.
#include "app/cli_common.h"
#include "app/gmmclassify.h"

int main(int argc, char **argv) {
  return gmmsig::tool_main(argc, argv, gmmsig::gmmclassify_run, "gmmclassify");
}
