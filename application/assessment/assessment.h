// Accuracy assessment of a classification against reference labels, for gmmaccuracy and the
// Python package: the label pairs read from two columns of delimited text (one file or two with
// rows in the same order), from two rasters on one grid, or from a label raster and vector
// reference areas, counted into a sparse confusion matrix (application/accuracy), and the CSV and
// JSON reports of its measures. Nothing here prints or exits: a refusal is a fault with its
// message, which names the file, line, field or pixel.
//
// Reference 0, nodata and empty fields are not assessed; predicted 0, nodata, a reject value and
// empty fields count as unlabelled (errors of omission). Text labels are class numbers when every
// label on both sides is one (io/textio/table_reader.h), names numbered from 1 in order of first
// appearance when neither side is all numbers; raster labels are class numbers, and where the
// predicted raster has category names they fix the classes and vector names are matched to them.
#ifndef GMMSIG_APPLICATION_ASSESSMENT_ASSESSMENT_H
#define GMMSIG_APPLICATION_ASSESSMENT_ASSESSMENT_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>  // std::move
#include <vector>

#include "application/accuracy/accuracy.h"
#include "io/textio/table_reader.h"  // TableOptions

namespace gmmsig {

struct AssessmentOptions {
  std::string predicted, reference;  // the two inputs (text: the same path for two columns)
  // Text: the columns (numbers from 1 or header names) and the table options.
  std::string predicted_column = "label", reference_column;
  TableOptions table;
  // Vector reference: the field of each feature's class, the layer ("": the only one), and
  // whether polygons take every pixel they touch.
  std::string reference_field, layer;
  bool all_touched = false;
  std::vector<double> reject_values;  // raster: predicted values that mean rejected
  int max_classes = 1000;             // distinct labels at most (a cap on memory)
};

// The largest cap on distinct labels that a front end may set (max_classes from 1 to this).
constexpr int kAssessmentMaxClassesLimit = 1000000;

// The confusion matrix being filled, with the names of the classes when labels are names (label ->
// name) and the samples left out.
struct Assessment {
  std::unique_ptr<gmmsig_confusion, void (*)(gmmsig_confusion *)> matrix{gmmsig_confusion_new(),
                                                                         gmmsig_confusion_free};
  std::map<long, std::string> names;  // label -> name, when the classes have names
  long long not_assessed = 0;         // samples without a reference label
  std::vector<std::string> notes;     // facts the user should know (features outside, shared)
};

enum class AssessmentFault {
  usage,   // options that do not fit the inputs (a vector reference without its field)
  input,   // an input that cannot be read, or is refused
  output,  // a report file that cannot be written
  out_of_memory,
};

struct AssessmentFailure {
  AssessmentFailure() = default;
  AssessmentFailure(AssessmentFault f, std::string text, std::string file = {}, int code = 0)
      : fault(f), message(std::move(text)), path(std::move(file)), error_number(code) {}
  AssessmentFault fault = AssessmentFault::input;
  std::string message;   // without a program's name
  std::string path;      // output: the report file that failed
  int error_number = 0;  // output: errno of the failing step
};

// Counts the label pairs of the predicted and reference columns of text tables into *a (whose
// matrix must exist), reading a line at a time: memory grows with the distinct pairs, not the
// rows. false with *fail.
bool assess_text(const AssessmentOptions &options, Assessment *a, AssessmentFailure *fail);

// Counts the label pairs of a predicted raster (band 1) and a reference raster on its grid, or
// vector areas burnt on its grid, strip by strip into *a. false with *fail.
bool assess_rasters(const AssessmentOptions &options, Assessment *a, AssessmentFailure *fail);

// The measures of a filled assessment, with each class's name (its label as text without one).
struct AccuracyReport {
  gmmsig_accuracy overall;
  std::vector<gmmsig_class_accuracy> classes;
  std::vector<std::string> names;  // one per class: its name in UTF-8, or its label as text
  bool named = false;
};

AccuracyReport make_report(const Assessment &a);

// Row i of the matrix (nclasses + 1 counts, the unlabelled column last) into *row.
const std::vector<long long> &matrix_row(const Assessment &a, int i, std::vector<long long> *row);

// Report text is handed on a piece at a time (a row of the matrix at most), so that writing a
// large matrix holds one row of it.
using ReportSink = std::function<void(const std::string &text)>;

// The CSV report: three blocks (the matrix, the classes, the measures) separated by an empty line,
// written by the table writer, undefined values empty.
void csv_report(const Assessment &a, const AccuracyReport &r, const ReportSink &emit);

// The JSON report: the measures, the classes and the matrix; undefined values null.
void json_report(const Assessment &a, const AccuracyReport &r, const ReportSink &emit);

// The report files of one run, CSV and JSON (either may be absent): each opened before any work, so
// that a missing folder or a file that cannot be written is found before the inputs are read,
// then written in full and committed together (io/output_file: both replaced or neither, nothing
// left behind on failure).
class AssessmentReports {
 public:
  AssessmentReports();
  ~AssessmentReports();
  AssessmentReports(const AssessmentReports &) = delete;
  AssessmentReports &operator=(const AssessmentReports &) = delete;

  // csv, json: the paths, "" for none. false with *fail ("PATH: cannot create: REASON").
  bool open(const std::string &csv, const std::string &json, AssessmentFailure *fail);
  // Writes the reports of a filled assessment and commits them together. false with *fail
  // ("PATH: cannot write: REASON"): no report is replaced.
  bool write(const Assessment &a, const AccuracyReport &r, AssessmentFailure *fail);

 private:
  struct Files;
  std::unique_ptr<Files> files_;
};

}  // namespace gmmsig

#endif  // GMMSIG_APPLICATION_ASSESSMENT_ASSESSMENT_H
