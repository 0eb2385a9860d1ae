// gmmfit: estimates class signatures from delimited text or a raster and writes a signature-set
// file. main builds the options, opens the inputs and runs the fit (gmmfit.h), showing its
// progress on standard error.
#include "app/gmmfit.h"

#include <iomanip>
#include <sstream>

#include "app/cli_common.h"

namespace gmmsig {

int gmmfit_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  FitOptions options;
  const int parsed = parse_fit_options(args, &options, out, err);
  if (parsed >= 0) return parsed;
  FitInputs inputs;
  std::string error;
  const int opened = open_fit_inputs(options, &inputs, &error);
  if (opened != kExitOk) {
    err << "gmmfit: " << error << "\n";
    return opened;
  }
  FitCallbacks callbacks;
  callbacks.message = [&](const std::string &text) { err << text << std::flush; };
  if (!options.quiet) {
    callbacks.progress = [&](const FitEvent &e) {
      if (e.kind != FitEvent::class_finished) return;
      std::ostringstream line;
      line << std::fixed << std::setprecision(2) << "gmmfit: class " << e.position + 1 << " of "
           << e.nclasses << " (class number " << e.classnum << "): " << e.samples << " samples";
      if (e.seen > e.samples) line << " drawn from " << e.seen;
      line << ", " << e.nsubclasses << " of " << e.start_subclasses << " subclasses kept, "
           << e.seconds << " s\n";
      err << line.str() << std::flush;
    };
  }
  return fit_signatures(options, inputs, callbacks);
}

}  // namespace gmmsig

#ifndef GMMSIG_TOOL_LIBRARY
int main(int argc, char **argv) {
  return gmmsig::tool_main(argc, argv, gmmsig::gmmfit_run, "gmmfit");
}
#endif
