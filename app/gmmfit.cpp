// gmmfit's in-process entry: builds the options, opens the inputs and runs the fit (gmmfit.h, which
// calls the fitting library), showing its progress on standard error: a bar redrawn in place on a
// terminal, plain lines otherwise.
#include "app/gmmfit.h"

#include <unistd.h>  // isatty

#include <iomanip>
#include <iostream>
#include <sstream>

#include "app/cli_common.h"

namespace gmmsig {
namespace {

std::string class_name(const FitEvent &e) {
  std::ostringstream s;
  s << "class " << e.position + 1 << " of " << e.nclasses << " (class number " << e.classnum;
  if (!e.name.empty()) s << ", " << e.name;
  s << ")";
  return s.str();
}

// The line that ends a class: what was kept, from how many samples, in how long.
std::string summary_line(const FitEvent &e) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(2) << "gmmfit: " << class_name(e) << ": " << e.samples
       << " samples";
  if (e.seen > e.samples) line << " drawn from " << e.seen;
  line << ", " << e.nsubclasses << " of " << e.start_subclasses << " subclasses kept, " << e.seconds
       << " s\n";
  return line.str();
}

// A refined model: its subclasses, its Rissanen value and how far the merging has come.
std::string step_text(const FitEvent &e) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(2) << e.nsubclasses << " subclasses, Rissanen "
       << std::setprecision(3) << e.rissanen << ", " << e.merges_done << " of " << e.merges_total
       << " merges, " << std::setprecision(2) << e.seconds << " s";
  return line.str();
}

// Progress on a terminal: one line redrawn in place for the class that moved last, replaced by
// the summary line of each class as the classes finish (in class order).
class TerminalProgress {
 public:
  explicit TerminalProgress(std::ostream &err) : err_(err) {}
  void live(const FitEvent &e) {
    if (e.kind != FitEvent::refined) return;
    constexpr int kWidth = 24;
    const int filled = e.merges_total > 0 ? kWidth * e.merges_done / e.merges_total : kWidth;
    err_ << "\r\033[K"
         << "gmmfit: " << class_name(e) << " ["
         << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] " << step_text(e)
         << std::flush;
    drawn_ = true;
  }
  void ordered(const FitEvent &e) {
    if (e.kind != FitEvent::class_finished) return;
    clear();
    err_ << summary_line(e) << std::flush;
  }
  void clear() {
    if (drawn_) err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream &err_;
  bool drawn_ = false;
};

}  // namespace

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
  const bool terminal = &err == &std::cerr && isatty(STDERR_FILENO) == 1;
  TerminalProgress bar(err);
  FitCallbacks callbacks;
  callbacks.message = [&](FitMessageLevel level, const std::string &text) {
    if (level == FitMessageLevel::note && options.quiet) return;
    if (terminal) bar.clear();
    err << "gmmfit: " << text << "\n" << std::flush;
  };
  callbacks.estimation_text = [&](const std::string &text) { out << text << std::flush; };
  if (!options.quiet && terminal) {
    callbacks.progress = [&](const FitEvent &e) { bar.live(e); };
    callbacks.ordered_progress = [&](const FitEvent &e) { bar.ordered(e); };
  } else if (!options.quiet) {
    callbacks.ordered_progress = [&](const FitEvent &e) {
      if (e.kind == FitEvent::class_finished)
        err << summary_line(e) << std::flush;
      else if (e.kind == FitEvent::refined)
        err << "gmmfit: " << class_name(e) << ": " << step_text(e) << "\n" << std::flush;
    };
  }
  const int status = fit_signatures(options, inputs, callbacks);
  if (terminal) bar.clear();
  return status;
}

}  // namespace gmmsig
