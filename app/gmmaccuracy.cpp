// gmmaccuracy: compares predicted labels with reference labels (two aligned rasters, a raster and
// vector points or polygons, or two columns of delimited text) by the application library's
// assessment (application/assessment), prints the confusion matrix and the accuracy measures, and
// writes the library's CSV and JSON reports.
#include "app/gmmaccuracy.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <utility>  // std::pair

#include "app/cli_common.h"
#include "application/assessment/assessment.h"
#include "io/textio/utf8.h"  // shortened_text

namespace gmmsig {
namespace {

// The command line: the assessment's options and the program's own.
struct AccuracyOptions : AssessmentOptions {
  // One --input-format serves both inputs: assess passes it to input_kind once for PREDICTED and
  // once for REFERENCE.
  std::string format = "auto";
  // Empty means that the report was not asked for, and "-" sends it to standard output in place of
  // the printed table. assess refuses "-" for both.
  std::string csv, json;
  bool quiet = false;
  // Table options of text input (app/cli_common.h), set into table after parsing.
  bool header = false;
  // A value other than 0 tells assess that the option was given, so that it can refuse it on
  // raster input.
  long skip_lines = 0;
  // The text as typed. gmmaccuracy_run has resolve_separator turn it into table.separator, and
  // this copy stays behind so that assess can see whether the option was given.
  std::string separator;
};

// A measure that is not a number prints as "-", so the column stays readable; other values get
// four decimals, for instance 0.5 becomes "0.5000".
std::string fixed4(double v) {
  if (std::isnan(v)) return "-";
  std::ostringstream s;
  s << std::fixed << std::setprecision(4) << v;
  return s.str();
}

// Names in the printed table are cut to this many characters ("..." at the end), so that one long
// name cannot widen every column of the matrix; the CSV and JSON files keep them whole.
constexpr std::size_t kShownName = 40;

// Works on a copy of the report because it shortens the names; the caller's report stays as it
// was. The cells of the matrix come from a through matrix_row, the totals and measures from the
// report, so both must describe the same assessment.
void print_table(const Assessment &a, const AccuracyReport &full, std::ostream &out) {
  AccuracyReport r = full;
  std::vector<long long> row;
  for (std::string &n : r.names) n = shortened_text(n, kShownName);
  const int k = static_cast<int>(r.classes.size());
  // One width serves the whole matrix. The floor of 12 leaves two blanks before "unlabelled", the
  // longest fixed heading with its 10 characters.
  std::size_t w = 12;
  // The extra 1 keeps a blank between neighbouring names: a name of 20 bytes asks for a width of
  // 21.
  for (const std::string &n : r.names) w = std::max(w, n.size() + 1);
  // The totals set the width, since a cell is no larger than the total of its row. A total of 7
  // digits asks for 9 and the floor of 12 holds; one of 11 digits widens the columns to 13.
  for (int i = 0; i < k; ++i) w = std::max(w, std::to_string(r.classes[i].reference).size() + 2);
  w = std::max(w, std::to_string(r.overall.total).size() + 2);
  const int cw = static_cast<int>(w);
  out << "Confusion matrix (rows: reference, columns: predicted)\n";
  out << std::left << std::setw(cw) << "" << std::right;
  for (const std::string &n : r.names) out << std::setw(cw) << n;
  out << std::setw(cw) << "unlabelled" << std::setw(cw) << "total"
      << "\n";
  for (int i = 0; i < k; ++i) {
    out << std::left << std::setw(cw) << r.names[i] << std::right;
    // The row must hold the k predicted counts followed by the unlabelled count. Only then does
    // the reference total, printed next, stand under "total". The buffer row is passed in again
    // for each class.
    for (long long n : matrix_row(a, i, &row)) out << std::setw(cw) << n;
    out << std::setw(cw) << r.classes[i].reference << "\n";
  }
  out << std::left << std::setw(cw) << "total" << std::right;
  // The bottom line follows the order of the heading: k column totals, then unlabelled, then the
  // grand total.
  for (int j = 0; j < k; ++j) out << std::setw(cw) << r.classes[j].predicted;
  out << std::setw(cw) << r.overall.unlabelled << std::setw(cw) << r.overall.total << "\n\n";
  out << "Samples assessed: " << r.overall.total
      << " (without a reference label: " << a.not_assessed << ")\n";
  out << "Overall accuracy: " << fixed4(r.overall.overall) << "\n";
  out << "Kappa: " << fixed4(r.overall.kappa) << " (standard error " << fixed4(r.overall.kappa_se)
      << ")\n\n";
  out << std::left << std::setw(cw) << "class" << std::right << std::setw(11) << "reference"
      << std::setw(11) << "predicted" << std::setw(11) << "correct" << std::setw(12) << "producer's"
      << std::setw(9) << "user's" << std::setw(9) << "F1"
      << "\n";
  for (int i = 0; i < k; ++i) {
    const gmmsig_class_accuracy &c = r.classes[i];
    out << std::left << std::setw(cw) << r.names[i] << std::right << std::setw(11) << c.reference
        << std::setw(11) << c.predicted << std::setw(11) << c.correct << std::setw(12)
        << fixed4(c.producers) << std::setw(9) << fixed4(c.users) << std::setw(9) << fixed4(c.f1)
        << "\n";
  }
}

// "--a applies", "--a and --b apply", "--a, --b and --c apply": the options given of names.
std::string given_apply(const std::vector<std::pair<bool, const char *>> &names) {
  std::vector<const char *> given;
  // Keeps the order of the list, so the message names the options as the caller arranged them.
  for (const auto &n : names)
    if (n.first) given.push_back(n.second);
  std::string text;
  for (std::size_t i = 0; i < given.size(); ++i)
    text += std::string(i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
  // The text assumes that at least one option was given. A caller's condition must therefore test
  // the same options as the list it passes; an option added to one has to be added to the other.
  return text + (given.size() == 1 ? " applies" : " apply");
}

// Runs the assessment in an order that fails early: clashes of names and options first, then the
// opening of the report files, then the reading of the inputs, and last the reports and the table.
// Each refusal returns its own exit status, with its message on err.
int assess(const AccuracyOptions &o, std::ostream &out, std::ostream &err) {
  std::string error;
  // PREDICTED and REFERENCE stand together in the list of inputs and may be one file, as when two
  // columns of the same table are compared. The check is there to keep a report from replacing an
  // input or the other report.
  if (!distinct_files({{"PREDICTED", o.predicted}, {"REFERENCE", o.reference}},
                      {{"--csv", o.csv}, {"--json", o.json}}, &error)) {
    err << "gmmaccuracy: " << error << "\n";
    return kExitUsage;
  }
  // Written one after the other to the same stream, the two reports would form neither valid CSV
  // nor valid JSON.
  if (o.csv == "-" && o.json == "-") {
    err << "gmmaccuracy: --csv and --json cannot both go to standard output (-)\n";
    return kExitUsage;
  }
  // A report on standard output takes the place of the printed table.
  const bool print = !o.quiet && o.csv != "-" && o.json != "-";
  // Tested before any work, and only when something is going to be printed: --quiet with reports
  // that go to files runs even with standard output closed.
  if ((print || o.csv == "-" || o.json == "-") && standard_output_closed()) {
    err << "gmmaccuracy: standard output is closed; give --quiet with --csv or --json files\n";
    return kExitOutput;
  }
  // For REFERENCE only text or not text matters below. A vector source therefore goes the way of
  // the rasters and ends in assess_rasters.
  InputKind pk, rk;
  input_kind(o.format, o.predicted, &pk);
  input_kind(o.format, o.reference, &rk);
  Assessment a;
  // A null matrix means that its allocation failed, so this test has to come before a is filled.
  if (!a.matrix) {
    err << "Out Of Memory\n";
    return kExitOutOfMemory;
  }
  // Both inputs must be text. The branches below take that case, then a raster PREDICTED, where a
  // text REFERENCE is still to be refused, and last a text PREDICTED with a REFERENCE that is not
  // text.
  const bool text = pk == InputKind::text && rk == InputKind::text;
  if (text) {
    // Options without effect on text are refused rather than ignored, so that nobody takes the
    // result for one that honoured them.
    if (!o.reference_field.empty() || !o.layer.empty() || o.all_touched ||
        !o.reject_values.empty()) {
      err << "gmmaccuracy: "
          << given_apply({{!o.reference_field.empty(), "--reference-field"},
                          {!o.layer.empty(), "--layer"},
                          {o.all_touched, "--all-touched"},
                          {!o.reject_values.empty(), "--reject-value"}})
          << " to raster input only\n";
      return kExitUsage;
    }
  } else if (pk == InputKind::raster) {
    // The predicted column is compared with "label" because it is not empty when the option is
    // absent; the other options show their use by being non-empty, true or non-zero.
    if (!o.reference_column.empty() || o.predicted_column != "label" || o.header ||
        o.skip_lines != 0 || !o.separator.empty()) {
      err << "gmmaccuracy: "
          << given_apply({{o.predicted_column != "label", "--predicted-column"},
                          {!o.reference_column.empty(), "--reference-column"},
                          {o.header, "--header"},
                          {o.skip_lines != 0, "--skip-lines"},
                          {!o.separator.empty(), "--separator"}})
          << " to text input only\n";
      return kExitUsage;
    }
    // Comes after the test of the options, so a raster against text given with --header is refused
    // for --header first.
    if (rk == InputKind::text) {
      err << "gmmaccuracy: " << o.predicted << " is a raster and " << o.reference
          << " is text; give two rasters, a raster and a vector source, or two text files\n";
      return kExitUsage;
    }
  } else {
    err << "gmmaccuracy: " << o.predicted << " is text and " << o.reference
        << " is not; give two rasters, a raster and a vector source, or two text files\n";
    return kExitUsage;
  }
  // The report files (io/output_file through the assessment's AssessmentReports): opened before
  // the inputs are read, committed together; "-" is standard output.
  AssessmentReports reports;
  // Filled by whichever call below fails. Its message goes on err, and after the assessment its
  // fault also chooses the exit status.
  AssessmentFailure refused;
  // "-" is passed as an empty name, so no file called "-" is opened; the report for standard
  // output is written further down.
  if (!reports.open(o.csv == "-" ? "" : o.csv, o.json == "-" ? "" : o.json, &refused)) {
    err << "gmmaccuracy: " << refused.message << "\n";
    return kExitOutput;
  }
  if (!(text ? assess_text(o, &a, &refused) : assess_rasters(o, &a, &refused))) {
    switch (refused.fault) {
      case AssessmentFault::out_of_memory: err << "Out Of Memory\n"; return kExitOutOfMemory;
      // A fault of usage can still turn up while the inputs are read; it then ends with the same
      // status as the option checks above.
      case AssessmentFault::usage:
        err << "gmmaccuracy: " << refused.message << "\n";
        return kExitUsage;
      case AssessmentFault::input:
      case AssessmentFault::output: break;
    }
    err << "gmmaccuracy: " << refused.message << "\n";
    return kExitInput;
  }
  // Notes go to standard error even with --quiet, which keeps them out of a CSV or JSON report on
  // standard output.
  for (const std::string &note : a.notes) err << "gmmaccuracy: note: " << note << "\n";
  // Made once, so the CSV, the JSON and the table show the same figures.
  const AccuracyReport r = make_report(a);
  if (o.csv == "-") csv_report(a, r, [&](const std::string &text) { out << text; });
  if (o.json == "-") json_report(a, r, [&](const std::string &text) { out << text; });
  // Both files are written and on the disk before either replaces what was there, and then
  // replaced together: a failure at any step leaves both old files.
  if (!reports.write(a, r, &refused)) {
    err << "gmmaccuracy: " << refused.message << "\n";
    return kExitOutput;
  }
  // Last, so that a failure to write the report files does not leave a table on the screen that
  // looks like a complete run.
  if (print) print_table(a, r, out);
  return kExitOk;
}

}  // namespace

// Binds the options to the fields of o, parses, settles the table options and hands over to
// assess. The descriptions of the options must agree with the refusals there, which decide what
// text and raster input accept.
int gmmaccuracy_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  AccuracyOptions o;
  CLI::App app{
      "Compares the labels of a classification (PREDICTED) with reference labels\n"
      "(REFERENCE) and reports the confusion matrix, overall accuracy, Cohen's kappa\n"
      "with its standard error, and each class's producer's and user's accuracy and F1.",
      "gmmaccuracy"};
  app.footer(
      std::string("Inputs: two label rasters on the same grid; a label raster and a vector source "
                  "(GeoPackage,\nshapefile, GeoJSON, ...) of reference points or polygons; or two "
                  "columns of delimited text\n(one file or two with rows in the same order). "
                  "Reference 0, nodata and empty fields are not\nassessed. Predicted 0, nodata, "
                  "--reject-value and empty fields count as unlabelled: errors of\nomission. See "
                  "docs/gmmaccuracy.md for the formulas.\n") +
      kExitStatusHelp);
  app.set_version_flag("--version", std::string("gmmaccuracy ") + GMMSIG_VERSION);
  app.add_option("PREDICTED", o.predicted, "labels of the classification: a raster or text")
      ->required();
  app.add_option("REFERENCE", o.reference, "reference labels: a raster, a vector source, or text")
      ->required();
  app.add_option("--input-format", o.format,
                 "text, raster, or auto (.txt .csv .tsv .dat and - are text)")
      ->check(CLI::IsMember({"auto", "text", "raster"}))
      ->capture_default_str();
  app.add_option("--predicted-column", o.predicted_column,
                 "text: column of PREDICTED (number from 1, or header name)")
      ->capture_default_str();
  app.add_option("--reference-column", o.reference_column,
                 "text: column of REFERENCE (number from 1, or header name); required for text");
  app.add_option("--reference-field", o.reference_field,
                 "vector: field of each feature's class (class numbers, or names matched to "
                 "PREDICTED's category names)");
  app.add_option("--layer", o.layer, "vector: the layer to use when the source has several");
  app.add_flag("--all-touched", o.all_touched,
               "vector: polygons take every pixel they touch, not only those whose centre they "
               "hold");
  // Without this, CLI11 would let an option that fills a list take several values in a row, and
  // "--reject-value 9 a.tif b.tif" could swallow the two file names.
  app.add_option("--reject-value", o.reject_values,
                 "raster: a predicted value that means rejected (unlabelled); may be repeated")
      ->allow_extra_args(false);
  const TableOptionSet table = add_table_options(app, &o.header, &o.skip_lines, &o.separator);
  app.add_option("--max-classes", o.max_classes,
                 "refuse inputs with more distinct labels than this (a column or raster of "
                 "identifiers taken for labels)")
      ->check(CLI::Range(1, kAssessmentMaxClassesLimit))
      ->capture_default_str();
  app.add_option("--csv", o.csv,
                 "write the matrix and the measures as CSV to this file (- for standard output, "
                 "in place of the printed table)");
  app.add_option("--json", o.json,
                 "write the matrix and the measures as JSON to this file (- for standard "
                 "output, in place of the printed table)");
  app.add_flag("--quiet", o.quiet, "print no table on standard output");
  const int parsed = parse_command_line(app, args, out, err);
  // A value of 0 or more is an exit status, for help, the version or an error; a negative one
  // means go on.
  if (parsed >= 0) return parsed;
  std::string error;
  if (!resolve_separator(table.separator, o.separator, &o.table.separator, &error)) {
    err << "gmmaccuracy: " << error << "\n";
    return kExitUsage;
  }
  // Reading the text uses o.table, so both values have to be copied before assess is called.
  o.table.header = o.header;
  o.table.skip_lines = o.skip_lines;
  return assess(o, out, err);
}

}  // namespace gmmsig
