// mixsep: separates the Gaussian components of every class into classes of their own.
#include <cstdio>
#include <exception>

#include "app/mixsep_cli.h"

int main(int argc, char **argv) {
  try {
    return gmmsig::mixsep_main(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "\nError: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "\nError: unexpected failure\n");
  }
  return 255;
}
