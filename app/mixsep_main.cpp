// mixsep: separates the Gaussian components of every class into classes of their own.
#include <cstdio>
#include <exception>

#include "app/mixsep_cli.h"
#include "io/output_file/output_file.h"  // remove_outputs_on_signals

int main(int argc, char **argv) {
  // A run ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT leaves no private directory behind.
  gmmsig::remove_outputs_on_signals();
  try {
    return gmmsig::mixsep_main(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "\nError: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "\nError: unexpected failure\n");
  }
  return 255;
}
