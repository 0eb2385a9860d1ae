// gmmaccuracy: compares predicted labels with reference labels (two aligned rasters, a raster and
// vector points or polygons, or two columns of delimited text), prints the confusion matrix and the
// accuracy measures, and writes them as CSV and JSON.
#include "app/gmmaccuracy.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <utility>  // std::pair

#include <gdal.h>
#include <ogr_srs_api.h>

#include "application/accuracy/accuracy.h"
#include "app/cli_common.h"
#include "io/output_file/output_file.h"
#include "io/rasterio/raster.h"
#include "io/rasterio/vector_training.h"

namespace gmmsig {
namespace {

// A raster value that is a class label: an integer in the range of a 32-bit int, -2^31 included,
// as in gmmfit's training rasters and text class columns.
bool is_class_label(double v) {
  return v == std::floor(v) && v >= -2147483648.0 && v <= 2147483647.0;
}

struct AccuracyOptions {
  std::string predicted, reference;
  std::string format = "auto";
  std::string predicted_column = "label", reference_column;
  std::string reference_field, layer;
  bool all_touched = false;
  std::vector<double> reject_values;
  std::string csv, json;
  bool quiet = false;
};

// A failure: the exit status and the message (without the program name).
struct Failure {
  int status = kExitOk;
  std::string message;
};

// The confusion matrix being filled, with the names of the classes when labels are names (label n
// from 1 is names[n - 1]) and the samples left out.
struct Assessment {
  std::unique_ptr<gmmsig_confusion, void (*)(gmmsig_confusion *)> matrix{gmmsig_confusion_new(),
                                                                         gmmsig_confusion_free};
  std::map<long, std::string> names;  // label -> name, when the classes have names
  long long not_assessed = 0;         // samples without a reference label
  std::vector<std::string> notes;     // facts the user should know (printed to standard error)
};

std::string number_text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string fixed4(double v) {
  if (std::isnan(v)) return "-";
  std::ostringstream s;
  s << std::fixed << std::setprecision(4) << v;
  return s.str();
}

bool parse_integer(const std::string &text, long *value) {
  const char *first = text.data(), *last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  const auto r = std::from_chars(first, last, *value);
  return first != last && r.ec == std::errc() && r.ptr == last;
}

// ---- delimited text ------------------------------------------------------------------------

struct TextColumn {
  std::vector<std::string> values;  // one per data row, blanks around removed
  std::vector<long> lines;          // line number of each
};

// Splits a line on commas (quotes honoured) when comma is set, else on runs of blanks and tabs.
std::vector<std::string> split_line(const std::string &line, bool comma) {
  std::vector<std::string> fields;
  auto trim = [](std::string s) {
    const std::size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  if (!comma) {
    std::istringstream in(line);
    std::string f;
    while (in >> f) fields.push_back(f);
    return fields;
  }
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(trim(field));
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(trim(field));
  return fields;
}

bool is_number(const std::string &s) {
  if (s.empty()) return false;
  char *end = nullptr;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// Reads the columns named by selectors (numbers from 1 or header names) from the text file at
// path. The first line with fields is a header when a selector is a name, or when none of its
// fields is a number. Blank lines and lines starting with '#' are skipped.
bool read_text_columns(const std::string &path, const std::vector<std::string> &selectors,
                       std::vector<TextColumn> *columns, Failure *fail) {
  std::ifstream file;
  std::istream *in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      *fail = {kExitInput, path + ": cannot open: " + std::strerror(errno)};
      return false;
    }
    in = &file;
  }
  bool selectors_numeric = true;
  for (const std::string &s : selectors) {
    long n;
    selectors_numeric = selectors_numeric && parse_integer(s, &n) && n >= 1;
  }
  columns->assign(selectors.size(), TextColumn());
  std::vector<std::size_t> index(selectors.size(), 0);
  bool first = true, comma = false;
  std::size_t nfields = 0;
  std::string line;
  long number = 0;
  while (std::getline(*in, line)) {
    ++number;
    const std::size_t lead = line.find_first_not_of(" \t\r");
    if (lead == std::string::npos || line[lead] == '#') continue;
    if (first) {
      comma = line.find(',') != std::string::npos;
      const std::vector<std::string> fields = split_line(line, comma);
      nfields = fields.size();
      bool any_number = false;
      for (const std::string &f : fields) any_number = any_number || is_number(f);
      const bool header = !selectors_numeric || !any_number;
      for (std::size_t k = 0; k < selectors.size(); ++k) {
        long n;
        if (parse_integer(selectors[k], &n) && n >= 1) {
          if (static_cast<std::size_t>(n) > nfields) {
            *fail = {kExitInput, path + ":" + std::to_string(number) + ": column " + selectors[k] +
                                     " does not exist; the lines have " + std::to_string(nfields) +
                                     " fields"};
            return false;
          }
          index[k] = static_cast<std::size_t>(n - 1);
          continue;
        }
        const auto it =
            header ? std::find(fields.begin(), fields.end(), selectors[k]) : fields.end();
        if (it == fields.end()) {
          std::string names;
          for (std::size_t i = 0; header && i < fields.size(); ++i)
            names += (i ? ", " : "") + fields[i];
          *fail = {kExitInput,
                   path + ":" + std::to_string(number) + ": no column \"" + selectors[k] + "\"" +
                       (header ? "; the header names " + names : "; the file has no header line")};
          return false;
        }
        index[k] = static_cast<std::size_t>(it - fields.begin());
      }
      first = false;
      if (header) continue;
    }
    const std::vector<std::string> fields = split_line(line, comma);
    if (fields.size() != nfields) {
      *fail = {kExitInput, path + ":" + std::to_string(number) + ": " +
                               std::to_string(fields.size()) + " fields where the first line has " +
                               std::to_string(nfields)};
      return false;
    }
    for (std::size_t k = 0; k < selectors.size(); ++k) {
      (*columns)[k].values.push_back(fields[index[k]]);
      (*columns)[k].lines.push_back(number);
    }
  }
  if (in->bad()) {
    *fail = {kExitInput, path + ": cannot read"};
    return false;
  }
  return true;
}

bool assess_text(const AccuracyOptions &o, Assessment *a, Failure *fail) {
  if (o.reference_column.empty()) {
    *fail = {kExitUsage, "text input needs --reference-column"};
    return false;
  }
  std::vector<TextColumn> pred, ref;
  if (o.predicted == o.reference) {
    std::vector<TextColumn> both;
    if (!read_text_columns(o.predicted, {o.predicted_column, o.reference_column}, &both, fail))
      return false;
    pred = {both[0]};
    ref = {both[1]};
  } else if (!read_text_columns(o.predicted, {o.predicted_column}, &pred, fail) ||
             !read_text_columns(o.reference, {o.reference_column}, &ref, fail)) {
    return false;
  }
  const TextColumn &p = pred[0], &r = ref[0];
  if (p.values.size() != r.values.size()) {
    *fail = {kExitInput, o.predicted + " has " + std::to_string(p.values.size()) + " rows, " +
                             o.reference + " has " + std::to_string(r.values.size()) +
                             "; the rows must correspond one to one"};
    return false;
  }
  // Numbers when every label on both sides is an integer, names when neither side is all
  // integers; one side of each would compare nothing with nothing.
  bool side_numbers[2] = {true, true};
  const TextColumn *sides[2] = {&p, &r};
  for (int k = 0; k < 2; ++k)
    for (const std::string &v : sides[k]->values) {
      long n;
      side_numbers[k] = side_numbers[k] && (v.empty() || parse_integer(v, &n));
    }
  if (side_numbers[0] != side_numbers[1]) {
    *fail = {kExitInput, (side_numbers[0] ? o.predicted : o.reference) +
                             " holds class numbers and " +
                             (side_numbers[0] ? o.reference : o.predicted) +
                             " class names; both must label classes the same way"};
    return false;
  }
  const bool numbers = side_numbers[0];
  std::map<std::string, long> ids;
  auto label_of = [&](const std::string &v) {
    long n = 0;
    if (numbers) {
      parse_integer(v, &n);
      return n;
    }
    const auto it = ids.find(v);
    if (it != ids.end()) return it->second;
    n = static_cast<long>(ids.size()) + 1;
    ids.emplace(v, n);
    a->names[n] = v;
    return n;
  };
  std::vector<long> rl, pl;
  std::vector<unsigned char> none;
  for (std::size_t s = 0; s < r.values.size(); ++s) {
    if (r.values[s].empty()) {
      ++a->not_assessed;
      continue;
    }
    rl.push_back(label_of(r.values[s]));
    none.push_back(p.values[s].empty() ? 1 : 0);
    pl.push_back(p.values[s].empty() ? 0 : label_of(p.values[s]));
  }
  if (rl.empty()) {
    *fail = {kExitInput, o.reference + ": no row has a reference label"};
    return false;
  }
  if (gmmsig_confusion_add(a->matrix.get(), rl.data(), pl.data(), none.data(), rl.size(),
                           nullptr) != GMMSIG_OK) {
    *fail = {kExitOutOfMemory, "Out Of Memory"};
    return false;
  }
  return true;
}

// ---- rasters -------------------------------------------------------------------------------

bool same_number(double a, double b, double scale) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(scale));
}

// The reference raster must lie on the predicted raster's grid: same size and, where both are
// georeferenced, the same geotransform and coordinate reference system.
bool check_alignment(const RasterInput &pred, const RasterInput &ref, const AccuracyOptions &o,
                     Failure *fail) {
  if (pred.width() != ref.width() || pred.height() != ref.height()) {
    *fail = {kExitInput, o.reference + " is " + std::to_string(ref.width()) + " x " +
                             std::to_string(ref.height()) + " pixels, " + o.predicted + " is " +
                             std::to_string(pred.width()) + " x " + std::to_string(pred.height()) +
                             "; the rasters are not aligned"};
    return false;
  }
  double gp[6], gr[6];
  const bool has_p = GDALGetGeoTransform(pred.handle(), gp) == CE_None;
  const bool has_r = GDALGetGeoTransform(ref.handle(), gr) == CE_None;
  if (has_p && has_r) {
    const double pixel = std::max(std::fabs(gp[1]), std::fabs(gp[5]));
    for (int k = 0; k < 6; ++k) {
      if (!same_number(gp[k], gr[k], k == 0 || k == 3 ? pixel : gp[k])) {
        std::ostringstream m;
        m << std::setprecision(12) << o.reference << " has origin (" << gr[0] << ", " << gr[3]
          << ") and pixel size (" << gr[1] << ", " << gr[5] << "), " << o.predicted
          << " has origin (" << gp[0] << ", " << gp[3] << ") and pixel size (" << gp[1] << ", "
          << gp[5] << "); the rasters are not aligned";
        *fail = {kExitInput, m.str()};
        return false;
      }
    }
  }
  OGRSpatialReferenceH sp = GDALGetSpatialRef(pred.handle()), sr = GDALGetSpatialRef(ref.handle());
  if (sp != nullptr && sr != nullptr && !OSRIsSame(sp, sr)) {
    *fail = {kExitInput, o.reference + " and " + o.predicted +
                             " have different coordinate reference systems; the rasters are not "
                             "aligned"};
    return false;
  }
  return true;
}

// Category names of band 1 (entry v names value v), without empty entries.
std::map<long, std::string> category_names(const RasterInput &raster) {
  std::map<long, std::string> names;
  char **list = GDALGetRasterCategoryNames(GDALGetRasterBand(raster.handle(), 1));
  for (long v = 0; list != nullptr && list[v] != nullptr; ++v)
    if (list[v][0] != '\0') names[v] = list[v];
  return names;
}

std::string pixel_text(int x, int y) {
  return "pixel (" + std::to_string(x + 1) + ", " + std::to_string(y + 1) + ")";
}

bool assess_rasters(const AccuracyOptions &o, Assessment *a, Failure *fail) {
  raster_init();
  std::string error;
  std::unique_ptr<RasterInput> pred = RasterInput::open(o.predicted, &error);
  if (!pred) {
    *fail = {kExitInput, o.predicted + ": " + error};
    return false;
  }
  const int width = pred->width(), height = pred->height();
  const bool vector = is_vector_source(o.reference);
  std::unique_ptr<RasterInput> ref;
  VectorTraining areas;
  if (vector) {
    if (o.reference_field.empty()) {
      *fail = {kExitUsage, o.reference +
                               " is a vector source: give its class field with "
                               "--reference-field"};
      return false;
    }
    if (!rasterize_vector_training(o.reference, *pred, {o.reference_field, o.layer, o.all_touched},
                                   &areas, &error)) {
      *fail = {kExitInput, error};
      return false;
    }
    if (areas.features_outside > 0)
      a->notes.push_back(std::to_string(areas.features_outside) + " of " +
                         std::to_string(areas.features) + " reference features lie outside " +
                         o.predicted);
    if (areas.conflicting_pixels > 0)
      a->notes.push_back(std::to_string(areas.conflicting_pixels) +
                         " pixels claimed by reference features of different classes are not "
                         "assessed");
  } else {
    if (!o.reference_field.empty() || !o.layer.empty() || o.all_touched) {
      *fail = {kExitUsage,
               "--reference-field, --layer and --all-touched apply to a vector "
               "reference only"};
      return false;
    }
    ref = RasterInput::open(o.reference, &error);
    if (!ref) {
      *fail = {kExitInput, o.reference + ": " + error};
      return false;
    }
    if (!check_alignment(*pred, *ref, o, fail)) return false;
  }

  // Classes: the values the predicted raster names, when it names any; reference names are
  // matched to them.
  // A reject value is no class even when the raster names it ("rejected").
  std::map<long, std::string> categories = category_names(*pred);
  for (double v : o.reject_values)
    if (is_class_label(v)) categories.erase(static_cast<long>(v));
  std::vector<long> reference_of_name;  // vector name n (from 1) -> label
  if (vector && !areas.names.empty()) {
    if (categories.empty()) {
      *fail = {kExitInput, o.reference + ": the classes are names, but " + o.predicted +
                               " has no category names to match them; use a field of class "
                               "numbers"};
      return false;
    }
    for (const std::string &name : areas.names) {
      long label = 0;
      for (const auto &c : categories)
        if (c.second == name) label = c.first;
      if (label == 0) {
        std::string known;
        for (const auto &c : categories) known += (known.empty() ? "" : ", ") + c.second;
        *fail = {kExitInput, o.reference + ": unknown class \"" + name + "\"; the classes of " +
                                 o.predicted + " are " + known};
        return false;
      }
      reference_of_name.push_back(label);
    }
  }
  if (!categories.empty()) {
    std::vector<long> labels;
    for (const auto &c : categories)
      if (c.first != 0) labels.push_back(c.first);
    gmmsig_confusion_set_classes(a->matrix.get(), labels.data(), static_cast<int>(labels.size()));
    for (const auto &c : categories)
      if (c.first != 0) a->names[c.first] = c.second;
  }

  // Strips of about a million pixels: some 40 MB of working storage whatever the size.
  const int strip = std::max(1, std::min(height, (1 << 20) / std::max(1, width)));
  std::vector<double> pv(static_cast<std::size_t>(strip) * width), rv(pv.size());
  std::vector<unsigned char> pvalid(pv.size()), rvalid(pv.size()), none;
  std::vector<long> rl, pl;
  for (int row = 0; row < height; row += strip) {
    const int nrows = std::min(strip, height - row);
    const std::size_t n = static_cast<std::size_t>(nrows) * width;
    if (!pred->read_rows({1}, row, nrows, pv.data(), pvalid.data(), &error)) {
      *fail = {kExitInput, o.predicted + ": " + error};
      return false;
    }
    if (ref && !ref->read_rows({1}, row, nrows, rv.data(), rvalid.data(), &error)) {
      *fail = {kExitInput, o.reference + ": " + error};
      return false;
    }
    rl.clear();
    pl.clear();
    none.clear();
    for (std::size_t p = 0; p < n; ++p) {
      const int x = static_cast<int>(p % width), y = row + static_cast<int>(p / width);
      long reference;
      if (vector) {
        const std::int32_t v = areas.labels[static_cast<std::size_t>(y) * width + x];
        if (v == 0) {
          ++a->not_assessed;
          continue;
        }
        reference =
            reference_of_name.empty() ? v : reference_of_name[static_cast<std::size_t>(v - 1)];
      } else {
        const double v = rv[p];
        if (!rvalid[p] || v == 0.0) {
          ++a->not_assessed;
          continue;
        }
        if (!is_class_label(v)) {
          *fail = {kExitInput, o.reference + ": " + pixel_text(x, y) + " holds " + number_text(v) +
                                   ", which is not an integer class label"};
          return false;
        }
        reference = static_cast<long>(v);
      }
      const double v = pv[p];
      const bool rejected =
          std::find(o.reject_values.begin(), o.reject_values.end(), v) != o.reject_values.end();
      const bool unlabelled = !pvalid[p] || v == 0.0 || rejected;
      if (!unlabelled && !is_class_label(v)) {
        *fail = {kExitInput, o.predicted + ": " + pixel_text(x, y) + " holds " + number_text(v) +
                                 ", which is not an integer class label"};
        return false;
      }
      rl.push_back(reference);
      pl.push_back(unlabelled ? 0 : static_cast<long>(v));
      none.push_back(unlabelled ? 1 : 0);
    }
    std::size_t bad = 0;
    const int status =
        gmmsig_confusion_add(a->matrix.get(), rl.data(), pl.data(), none.data(), rl.size(), &bad);
    if (status == GMMSIG_OUT_OF_MEMORY) {
      *fail = {kExitOutOfMemory, "Out Of Memory"};
      return false;
    }
    if (status != GMMSIG_OK) {
      // Only a fixed class list refuses labels: the one outside it names the side it came from.
      const bool ref_bad = a->names.find(rl[bad]) == a->names.end();
      const long label = ref_bad ? rl[bad] : pl[bad];
      std::string known;
      for (const auto &c : a->names) known += (known.empty() ? "" : ", ") + std::to_string(c.first);
      *fail = {kExitInput, (ref_bad ? o.reference : o.predicted) + ": unknown class " +
                               std::to_string(label) + "; the classes " + o.predicted +
                               " names are " + known};
      return false;
    }
  }
  gmmsig_accuracy m;
  if (gmmsig_confusion_measures(a->matrix.get(), &m) != GMMSIG_OK) {
    *fail = {kExitInput, o.reference + ": no pixel of " + o.predicted + " has a reference label"};
    return false;
  }
  return true;
}

// ---- reports -------------------------------------------------------------------------------

struct Report {
  gmmsig_accuracy overall;
  std::vector<gmmsig_class_accuracy> classes;
  std::vector<std::string> names;  // one per class: its name, or its label as text
  bool named = false;
};

Report make_report(const Assessment &a) {
  Report r;
  gmmsig_confusion_measures(a.matrix.get(), &r.overall);
  const int k = gmmsig_confusion_nclasses(a.matrix.get());
  r.named = !a.names.empty();
  for (int i = 0; i < k; ++i) {
    gmmsig_class_accuracy c;
    gmmsig_confusion_class_measures(a.matrix.get(), i, &c);
    r.classes.push_back(c);
    const auto it = a.names.find(c.label);
    r.names.push_back(it != a.names.end() ? it->second : std::to_string(c.label));
  }
  return r;
}

void print_table(const Assessment &a, const Report &r, std::ostream &out) {
  const gmmsig_confusion *m = a.matrix.get();
  const int k = static_cast<int>(r.classes.size());
  std::size_t w = 12;
  for (const std::string &n : r.names) w = std::max(w, n.size() + 1);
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
    for (int j = 0; j <= k; ++j) out << std::setw(cw) << gmmsig_confusion_count(m, i, j);
    out << std::setw(cw) << r.classes[i].reference << "\n";
  }
  out << std::left << std::setw(cw) << "total" << std::right;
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

std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string csv_number(double v) { return std::isnan(v) ? std::string() : number_text(v); }

// The measures of the whole assessment, by name in output order, as text; number writes the
// fractions (each output has its own form for the undefined ones).
std::vector<std::pair<std::string, std::string>> overall_measures(const Assessment &a,
                                                                  const Report &r,
                                                                  std::string (*number)(double)) {
  return {{"samples", std::to_string(r.overall.total)},
          {"not_assessed", std::to_string(a.not_assessed)},
          {"unlabelled", std::to_string(r.overall.unlabelled)},
          {"overall_accuracy", number(r.overall.overall)},
          {"chance_agreement", number(r.overall.chance)},
          {"kappa", number(r.overall.kappa)},
          {"kappa_standard_error", number(r.overall.kappa_se)}};
}

std::string csv_text(const Assessment &a, const Report &r) {
  const int k = static_cast<int>(r.classes.size());
  std::string t = "reference\\predicted";
  for (const std::string &n : r.names) t += "," + csv_field(n);
  t += ",unlabelled,total\n";
  for (int i = 0; i < k; ++i) {
    t += csv_field(r.names[i]);
    for (int j = 0; j <= k; ++j)
      t += "," + std::to_string(gmmsig_confusion_count(a.matrix.get(), i, j));
    t += "," + std::to_string(r.classes[i].reference) + "\n";
  }
  t += "total";
  for (int j = 0; j < k; ++j) t += "," + std::to_string(r.classes[j].predicted);
  t += "," + std::to_string(r.overall.unlabelled) + "," + std::to_string(r.overall.total) + "\n\n";
  t += "class,label,reference,predicted,correct,producers_accuracy,users_accuracy,f1\n";
  for (int i = 0; i < k; ++i) {
    const gmmsig_class_accuracy &c = r.classes[i];
    t += csv_field(r.names[i]) + "," + std::to_string(c.label) + "," + std::to_string(c.reference) +
         "," + std::to_string(c.predicted) + "," + std::to_string(c.correct) + "," +
         csv_number(c.producers) + "," + csv_number(c.users) + "," + csv_number(c.f1) + "\n";
  }
  t += "\nmeasure,value\n";
  for (const auto &m : overall_measures(a, r, csv_number)) t += m.first + "," + m.second + "\n";
  return t;
}

std::string json_string(const std::string &s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

std::string json_number(double v) { return std::isfinite(v) ? number_text(v) : "null"; }

std::string json_text(const Assessment &a, const Report &r) {
  const int k = static_cast<int>(r.classes.size());
  std::string t = "{\n";
  for (const auto &m : overall_measures(a, r, json_number))
    t += "  \"" + m.first + "\": " + m.second + ",\n";
  t += "  \"classes\": [";
  for (int i = 0; i < k; ++i) {
    const gmmsig_class_accuracy &c = r.classes[i];
    t += std::string(i ? "," : "") + "\n    {\"label\": " + std::to_string(c.label) +
         ", \"name\": " + json_string(r.names[i]) +
         ", \"reference\": " + std::to_string(c.reference) +
         ", \"predicted\": " + std::to_string(c.predicted) +
         ", \"correct\": " + std::to_string(c.correct) +
         ", \"producers_accuracy\": " + json_number(c.producers) +
         ", \"users_accuracy\": " + json_number(c.users) + ", \"f1\": " + json_number(c.f1) + "}";
  }
  t += "\n  ],\n  \"confusion_matrix\": {\"rows\": \"reference\", \"columns\": \"predicted\", "
       "\"last_column\": \"unlabelled\", \"counts\": [";
  for (int i = 0; i < k; ++i) {
    t += std::string(i ? "," : "") + "\n    [";
    for (int j = 0; j <= k; ++j)
      t += (j ? ", " : "") + std::to_string(gmmsig_confusion_count(a.matrix.get(), i, j));
    t += "]";
  }
  t += "\n  ]}\n}\n";
  return t;
}

bool write_text_file(const std::string &path, const std::string &text, Failure *fail) {
  OutputFile file(path);
  if (!file.open()) {
    *fail = {kExitOutput, path + ": cannot create: " + std::strerror(errno)};
    return false;
  }
  std::fwrite(text.data(), 1, text.size(), file.stream());
  if (!file.commit()) {
    *fail = {kExitOutput, path + ": cannot write: " + std::strerror(errno)};
    return false;
  }
  return true;
}

// "--a applies", "--a and --b apply", "--a, --b and --c apply": the options given of names.
std::string given_apply(const std::vector<std::pair<bool, const char *>> &names) {
  std::vector<const char *> given;
  for (const auto &n : names)
    if (n.first) given.push_back(n.second);
  std::string text;
  for (std::size_t i = 0; i < given.size(); ++i)
    text += std::string(i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
  return text + (given.size() == 1 ? " applies" : " apply");
}

int assess(const AccuracyOptions &o, std::ostream &out, std::ostream &err) {
  std::string error;
  if (!distinct_files({{"PREDICTED", o.predicted}, {"REFERENCE", o.reference}},
                      {{"--csv", o.csv}, {"--json", o.json}}, &error)) {
    err << "gmmaccuracy: " << error << "\n";
    return kExitUsage;
  }
  if (!o.quiet && standard_output_closed()) {
    err << "gmmaccuracy: standard output is closed; give --quiet with --csv or --json\n";
    return kExitOutput;
  }
  InputKind pk, rk;
  input_kind(o.format, o.predicted, &pk);
  input_kind(o.format, o.reference, &rk);
  Failure fail;
  Assessment a;
  if (!a.matrix) {
    err << "Out Of Memory\n";
    return kExitOutOfMemory;
  }
  bool ok;
  if (pk == InputKind::text && rk == InputKind::text) {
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
    ok = assess_text(o, &a, &fail);
  } else if (pk == InputKind::raster) {
    if (!o.reference_column.empty() || o.predicted_column != "label") {
      err << "gmmaccuracy: "
          << given_apply({{o.predicted_column != "label", "--predicted-column"},
                          {!o.reference_column.empty(), "--reference-column"}})
          << " to text input only\n";
      return kExitUsage;
    }
    if (rk == InputKind::text) {
      err << "gmmaccuracy: " << o.predicted << " is a raster and " << o.reference
          << " is text; give two rasters, a raster and a vector source, or two text files\n";
      return kExitUsage;
    }
    ok = assess_rasters(o, &a, &fail);
  } else {
    err << "gmmaccuracy: " << o.predicted << " is text and " << o.reference
        << " is not; give two rasters, a raster and a vector source, or two text files\n";
    return kExitUsage;
  }
  if (!ok) {
    if (fail.status == kExitOutOfMemory)
      err << "Out Of Memory\n";
    else
      err << "gmmaccuracy: " << fail.message << "\n";
    return fail.status;
  }
  for (const std::string &note : a.notes) err << "gmmaccuracy: note: " << note << "\n";
  const Report r = make_report(a);
  if (!o.csv.empty() && !write_text_file(o.csv, csv_text(a, r), &fail)) {
    err << "gmmaccuracy: " << fail.message << "\n";
    return fail.status;
  }
  if (!o.json.empty() && !write_text_file(o.json, json_text(a, r), &fail)) {
    err << "gmmaccuracy: " << fail.message << "\n";
    return fail.status;
  }
  if (!o.quiet) print_table(a, r, out);
  return kExitOk;
}

}  // namespace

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
  app.add_option("--reject-value", o.reject_values,
                 "raster: a predicted value that means rejected (unlabelled); may be repeated")
      ->allow_extra_args(false);
  app.add_option("--csv", o.csv, "write the matrix and the measures as CSV to this file");
  app.add_option("--json", o.json, "write the matrix and the measures as JSON to this file");
  app.add_flag("--quiet", o.quiet, "print nothing on standard output");
  const int parsed = parse_command_line(app, args, out, err);
  if (parsed >= 0) return parsed;
  return assess(o, out, err);
}

}  // namespace gmmsig

#ifndef GMMSIG_TOOL_LIBRARY
int main(int argc, char **argv) {
  return gmmsig::tool_main(argc, argv, gmmsig::gmmaccuracy_run, "gmmaccuracy");
}
#endif
