// The Rissanen table of a fit: every refined model of every class, for choosing an order.
#include <charconv>  // std::to_chars: shortest round-trip numbers

#include "application/fitting/fitting.h"

namespace gmmsig {

bool write_rissanen_table(std::FILE *out, const FitResult &result) {
  std::fputs("class,subclasses,rissanen\n", out);
  for (const ClassReport &c : result.classes)
    for (const auto &step : c.rissanen_path) {
      char value[32];
      const auto end = std::to_chars(value, value + sizeof value, step.second).ptr;
      std::fprintf(out, "%ld,%d,%.*s\n", c.number, step.first, static_cast<int>(end - value),
                   value);
    }
  return !std::ferror(out);
}

}  // namespace gmmsig
