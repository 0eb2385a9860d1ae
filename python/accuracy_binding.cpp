// gmmsig._core.assess_rasters: the accuracy assessment of a label raster against a reference
// raster or vector areas (application/assessment), with its reports, called in-process from Python
// (the package's gmmsig.raster.accuracy): the library gmmaccuracy calls, the same reports.
// Nothing is printed: notes are returned, refusals raised.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <vector>

#include "python/accuracy_binding.h"
#include "python/output_file_binding.h"  // raise_file_error

#include "application/assessment/assessment.h"

namespace py = pybind11;

namespace gmmsig {
namespace python {

namespace {

// Turns a failed assessment into the C++ exception that pybind11 translates: bad_alloc becomes
// MemoryError and value_error ValueError. It builds Python errors, so the caller must hold the
// GIL; the binding calls it only after its released scope has closed.
[[noreturn]] void raise_failure(const AssessmentFailure &fail) {
  switch (fail.fault) {
    case AssessmentFault::out_of_memory: throw std::bad_alloc();
    case AssessmentFault::output: {
      // The message without the path, which the error carries.
      std::string what = fail.message;
      // The prefix is the path plus two characters for ": ". With path "out.csv" the first 9
      // characters of "out.csv: disk full" match and "disk full" remains; a message without that
      // prefix, or shorter than it, is passed on whole.
      if (what.compare(0, fail.path.size() + 2, fail.path + ": ") == 0)
        what = what.substr(fail.path.size() + 2);
      raise_file_error(fail.error_number, what, fail.path);
    }
    // Both leave the switch for the throw below it, which keeps the full message.
    case AssessmentFault::usage:
    case AssessmentFault::input: break;
  }
  throw py::value_error(fail.message);
}

}  // namespace

void add_accuracy(py::module_ &m) {
  m.def(
      "assess_rasters",
      [](const std::string &predicted, const std::string &reference,
         const std::string &reference_field, const std::string &layer, bool all_touched,
         const std::vector<double> &reject_values, int max_classes, const std::string &csv,
         const std::string &json) {
        // Checked before any report is opened, so a refused count touches no file.
        if (max_classes < 1 || max_classes > kAssessmentMaxClassesLimit)
          throw py::value_error("max_classes must be from 1 to " +
                                std::to_string(kAssessmentMaxClassesLimit) + ", got " +
                                std::to_string(max_classes));
        AssessmentOptions o;
        o.predicted = predicted;
        o.reference = reference;
        o.reference_field = reference_field;
        o.layer = layer;
        o.all_touched = all_touched;
        o.reject_values = reject_values;
        o.max_classes = max_classes;
        Assessment a;
        if (!a.matrix) throw std::bad_alloc();
        AssessmentReports reports;
        AssessmentFailure fail;
        std::string text;
        bool ok;
        {
          // The arguments are already C++ values, so nothing in this block needs the interpreter
          // and other Python threads can run meanwhile. The destructor takes the GIL back at the
          // closing brace, also when an exception leaves the block.
          py::gil_scoped_release released;
          // The reports are opened first, so a failure there skips the assessment; whichever step
          // fails fills the same fail.
          ok = reports.open(csv, json, &fail) && assess_rasters(o, &a, &fail);
          if (ok) {
            const AccuracyReport r = make_report(a);
            // Collected in memory whether or not a json path was given, since the caller gets this
            // text back.
            json_report(a, r, [&](const std::string &piece) { text += piece; });
            // A failed write replaces the earlier success, so the text is dropped and the error
            // raised.
            ok = reports.write(a, r, &fail);
          }
        }
        if (!ok) raise_failure(fail);
        return std::make_tuple(text, a.notes);
      },
      py::arg("predicted"), py::arg("reference"), py::arg("reference_field") = "",
      py::arg("layer") = "", py::arg("all_touched") = false,
      py::arg("reject_values") = std::vector<double>(),
      py::arg("max_classes") = AssessmentOptions{}.max_classes, py::arg("csv") = "",
      py::arg("json") = "",
      "Assesses the label raster predicted against the reference raster or vector source, as "
      "gmmaccuracy does with the same options, writing its CSV and JSON reports to csv and json "
      "(\"\": none; committed together). Returns (the JSON report, the notes). Raises ValueError "
      "with gmmaccuracy's message for a refused input, OSError naming a report that cannot be "
      "written, MemoryError.");
}

}  // namespace python
}  // namespace gmmsig
