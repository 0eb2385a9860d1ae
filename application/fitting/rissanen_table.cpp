// The Rissanen table of a fit: every refined model of every class, for choosing an order.
#include "application/fitting/fitting.h"
#include "io/textio/table_writer.h"  // shortest_number

namespace gmmsig {

bool write_rissanen_table(std::FILE *out, const FitResult &result) {
  std::fputs("class,subclasses,rissanen\n", out);
  for (const ClassReport &c : result.classes)
    for (const auto &step : c.rissanen_path)
      std::fprintf(out, "%ld,%d,%s\n", c.number, step.first, shortest_number(step.second).c_str());
  return !std::ferror(out);
}

}  // namespace gmmsig
