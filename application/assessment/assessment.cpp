// Assessing a classification: the label pairs of two tables, of two rasters or of a raster and
// vector areas, counted into a sparse confusion matrix, and its reports.
#include "application/assessment/assessment.h"

#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>  // strerror
#include <iomanip>
#include <sstream>
#include <unordered_map>
#include <utility>  // std::pair

#include "io/output_file/output_file.h"
#include "io/rasterio/raster.h"
#include "io/rasterio/vector_training.h"
#include "io/textio/messages.h"
#include "io/textio/table_writer.h"
#include "io/textio/utf8.h"

namespace gmmsig {
namespace {

// One label column of a table being read a line at a time.
struct LabelColumn {
  std::string path;
  TableReader table;
  // Counted from 0, as it indexes fields(); messages add 1 to it. It holds -1 until resolve_column
  // succeeds, so it must not be used as an index before that.
  int column = -1;
  int second = -1;  // a second column of the same file (both columns in one file), else -1
};

bool open_column(const std::string &path, const TableOptions &options, const std::string &what,
                 const std::string &selector, LabelColumn *c, AssessmentFailure *fail) {
  c->path = path;
  // An opened table without columns gets its own message here. A failed open falls through to the
  // ok() test below, which also keeps resolve_column from being called on a failed table.
  if (c->table.open(path, options) && c->table.ncolumns() == 0) {
    *fail = {AssessmentFault::input, path + ": no labels: the text has no line with fields"};
    return false;
  }
  if (!c->table.ok() || !c->table.resolve_column(selector, what.c_str(), &c->column)) {
    *fail = {AssessmentFault::input, format_text_error(path, c->table.error())};
    return false;
  }
  return true;
}

// The distinct label texts met, each with its class label once the column kind is known.
struct LabelTexts {
  std::unordered_map<std::string, int> id;  // text -> index into texts
  std::vector<std::string> texts;           // in order of first appearance
  // Must be set before the first call of of(): while it is 0 even the first label is refused.
  std::size_t cap = 0;
  // id of text, a new one when unseen; -1 with *fail beyond the cap.
  int of(std::string_view text, const std::string &path, long line, int column,
         AssessmentFailure *fail) {
    std::string key(text);
    const auto it = id.find(key);
    if (it != id.end()) return it->second;
    // Tested for unseen texts only. With a cap of 3, the three labels already met go on being
    // found, and a fourth distinct text is refused as "would be label 4; at most 3".
    if (texts.size() >= cap) {
      *fail = {AssessmentFault::input,
               format_text_error(path,
                                 {line, column + 1,
                                  quoted_text(text) + " would be label " + std::to_string(cap + 1) +
                                      "; at most " + std::to_string(cap) +
                                      " distinct labels are allowed (is it the "
                                      "right column? --max-classes raises the "
                                      "cap)"})};
      return -1;
    }
    // The copy goes into texts before key is moved into the map. The id is the index of the new
    // entry, so the first text gets 0 and texts[id] gives the text back.
    texts.push_back(key);
    id.emplace(std::move(key), static_cast<int>(texts.size()) - 1);
    return static_cast<int>(texts.size()) - 1;
  }
};

// The standard library has no hash for a pair. The reference id goes into the high 32 bits and the
// predicted id into the low ones. The cast to unsigned keeps a predicted -1 from spreading its
// sign over the high half: (2, -1) becomes 0x2FFFFFFFF.
struct PairHash {
  std::size_t operator()(const std::pair<int, int> &p) const {
    return std::hash<long long>()((static_cast<long long>(p.first) << 32) ^
                                  static_cast<unsigned int>(p.second));
  }
};

}  // namespace

// Reads the predicted and the reference column row by row (two files in step, or two columns of
// one file), counting each distinct pair of label texts; memory grows with the distinct pairs,
// not with the rows. Classes are numbers when every label on both sides is a class number, names
// when neither side is all numbers.
bool assess_text(const AssessmentOptions &o, Assessment *a, AssessmentFailure *fail) {
  if (o.reference_column.empty()) {
    *fail = {AssessmentFault::usage, "text input needs --reference-column"};
    return false;
  }
  // The paths are compared as text. One file given under two spellings is opened twice and read in
  // step, which pairs the same rows.
  const bool one_file = o.predicted == o.reference;
  LabelColumn pred, ref;
  if (!open_column(o.predicted, o.table, "predicted", o.predicted_column, &pred, fail))
    return false;
  if (one_file) {
    // With one file, ref stays unopened and both columns belong to pred.table. That is why the
    // code below picks pred or ref by one_file wherever it needs the reference side.
    if (!pred.table.resolve_column(o.reference_column, "reference", &pred.second)) {
      *fail = {AssessmentFault::input, format_text_error(o.predicted, pred.table.error())};
      return false;
    }
  } else if (!open_column(o.reference, o.table, "reference", o.reference_column, &ref, fail)) {
    return false;
  }
  LabelTexts labels;
  labels.cap = static_cast<std::size_t>(o.max_classes);
  std::unordered_map<std::pair<int, int>, long long, PairHash> pairs;  // (ref id, pred id or -1)
  // A side counts as numbers until a non-empty text on it fails to parse. Empty fields decide
  // nothing, so a column with nothing but empty fields stays true.
  bool side_numbers[2] = {true, true};                                 // predicted, reference
  long long rows = 0;
  // The field count of the row is checked before the field is taken, because the column was
  // resolved once for the table and a shorter row might not have it. The view is used only until
  // the next row is read; LabelTexts keeps a copy of its own.
  auto read_row = [&](LabelColumn &c, int column, std::string_view *text) {
    if (!c.table.check_field_count()) {
      *fail = {AssessmentFault::input, format_text_error(c.path, c.table.error())};
      return false;
    }
    *text = c.table.fields()[static_cast<std::size_t>(column)];
    return true;
  };
  // next() returning false does not tell the end of a table from a read error, so this is asked
  // after next() and before its result is acted on.
  auto table_failed = [&](LabelColumn &c) {
    if (c.table.ok()) return false;
    *fail = {AssessmentFault::input, format_text_error(c.path, c.table.error())};
    return true;
  };
  while (true) {
    const bool more_pred = pred.table.next();
    if (table_failed(pred)) return false;
    // In one file both labels come from the same row, so the two flags are equal and the mismatch
    // branch below cannot be taken.
    bool more_ref = more_pred;
    if (!one_file) {
      more_ref = ref.table.next();
      if (table_failed(ref)) return false;
    }
    if (more_pred != more_ref) {
      // Count the rest of the longer file for the message.
      LabelColumn &longer = more_pred ? pred : ref;
      // Starts at 1 because the row that showed the mismatch has been read but is not in rows yet.
      // With 5 predicted and 3 reference rows, rows is 3, the loop finds one more row, extra
      // becomes 2 and the message says 5 and 3.
      long long extra = 1;
      while (longer.table.next()) ++extra;
      // A read error met while counting is reported instead of the mismatch, since the count would
      // then be incomplete.
      if (table_failed(longer)) return false;
      const long long np = more_pred ? rows + extra : rows, nr = more_pred ? rows : rows + extra;
      *fail = {AssessmentFault::input, o.predicted + " has " + std::to_string(np) + " rows, " +
                                           o.reference + " has " + std::to_string(nr) +
                                           "; the rows must correspond one to one"};
      return false;
    }
    if (!more_pred) break;
    ++rows;
    std::string_view p, r;
    if (!read_row(pred, pred.column, &p)) return false;
    if (!read_row(one_file ? pred : ref, one_file ? pred.second : ref.column, &r)) return false;
    long n;
    // Only whether the text parses matters here; n is dropped, and the values are parsed after the
    // loop once both sides are known. The test comes before the skip of rows without a reference,
    // so the predicted texts of those rows also help decide between numbers and names.
    if (!p.empty() && !parse_class_number(p, &n)) side_numbers[0] = false;
    if (!r.empty() && !parse_class_number(r, &n)) side_numbers[1] = false;
    // Skipped before the predicted text gets an id, so a label that occurs only in such rows takes
    // neither a place under the cap nor a class number.
    if (r.empty()) {
      ++a->not_assessed;
      continue;
    }
    LabelColumn &rc = one_file ? pred : ref;
    // The reference text gets its id before the predicted one, which settles the numbering of
    // names within a row. A first row with reference "water" and prediction "forest" makes water 1
    // and forest 2.
    const int rid =
        labels.of(r, rc.path, rc.table.line_number(), one_file ? pred.second : ref.column, fail);
    if (rid < 0) return false;
    // -1 stands both for an empty prediction and for a refused label, so the test after this looks
    // at p again to tell them apart.
    const int pid =
        p.empty() ? -1 : labels.of(p, o.predicted, pred.table.line_number(), pred.column, fail);
    if (!p.empty() && pid < 0) return false;
    // A new pair starts from a count of 0, as operator[] value-initializes it. The order inside
    // the key is reference, then predicted, the reverse of side_numbers.
    ++pairs[{rid, pid}];
  }
  if (side_numbers[0] != side_numbers[1]) {
    *fail = {AssessmentFault::input, (side_numbers[0] ? o.predicted : o.reference) +
                                         " holds class numbers and " +
                                         (side_numbers[0] ? o.reference : o.predicted) +
                                         " class names; both must label classes the same way"};
    return false;
  }
  // Labels: the class numbers, or names numbered from 1 in order of first appearance.
  const bool numbers = side_numbers[0];
  // Indexed by text id, whichever side the text came from: both sides share one list of labels.
  std::vector<long> label_of(labels.texts.size());
  for (std::size_t i = 0; i < labels.texts.size(); ++i) {
    if (numbers) {
      // The result needs no test: the texts in the list came from non-empty fields, and with both
      // sides numeric each of those has already parsed in the loop.
      parse_class_number(labels.texts[i], &label_of[i]);
    } else {
      // Numbering starts at 1 because 0 stands for "no class" further down; text id 0 becomes
      // label 1.
      label_of[i] = static_cast<long>(i) + 1;
      a->names[label_of[i]] = labels.texts[i];
    }
  }
  // Every distinct pair, in runs of at most a few thousand samples. Class number 0 is no class, as
  // in a label raster: a reference 0 is not assessed, a predicted 0 is unlabelled.
  constexpr long long kRun = 4096;
  std::vector<long> rl, pl;
  std::vector<unsigned char> none;
  bool any = false;
  for (const auto &pair : pairs) {
    const long r = label_of[static_cast<std::size_t>(pair.first.first)];
    // Can happen only with class numbers, since names are numbered from 1. The whole count of the
    // pair moves to not_assessed, whatever was predicted.
    if (r == 0) {
      a->not_assessed += pair.second;
      continue;
    }
    // An empty prediction (-1) and a predicted class number 0 both become 0 here, and 0 sets the
    // flags in none, so the two are counted alike.
    const long p =
        pair.first.second < 0 ? 0 : label_of[static_cast<std::size_t>(pair.first.second)];
    any = true;
    // gmmsig_confusion_add takes one array entry per sample, so a count is written out as repeated
    // entries. The runs bound the size of the arrays: a count of 10000 is added as 4096, 4096 and
    // 1808, after which left is negative and the loop ends.
    for (long long left = pair.second; left > 0; left -= kRun) {
      const std::size_t n = static_cast<std::size_t>(std::min(left, kRun));
      rl.assign(n, r);
      pl.assign(n, p);
      none.assign(n, p == 0 ? 1 : 0);
      const int status =
          gmmsig_confusion_add(a->matrix.get(), rl.data(), pl.data(), none.data(), n, nullptr);
      if (status == GMMSIG_OUT_OF_MEMORY) {
        *fail = {AssessmentFault::out_of_memory, "Out Of Memory"};
        return false;
      }
      if (status != GMMSIG_OK) {
        *fail = {AssessmentFault::input, "more than " + std::to_string(o.max_classes) +
                                             " classes; --max-classes raises the cap"};
        return false;
      }
    }
  }
  // Rows were read, if there were any, but each had an empty or 0 reference, so the matrix holds
  // no sample to measure.
  if (!any) {
    *fail = {AssessmentFault::input, o.reference + ": no row has a reference label"};
    return false;
  }
  return true;
}

namespace {

// Category names of band 1 (entry v names value v), without empty entries, in UTF-8 as the
// vector reader gives reference names (io/textio/utf8.h), so that the two match.
std::map<long, std::string> category_names(const RasterInput &raster) {
  std::map<long, std::string> names;
  char **list = GDALGetRasterCategoryNames(GDALGetRasterBand(raster.handle(), 1));
  // GDAL returns a null list for a band without category names and otherwise a list that ends with
  // a null pointer; it owns the list, so nothing is freed here. Entry 0 is kept when it has a
  // name, so callers have to leave out value 0 themselves.
  for (long v = 0; list != nullptr && list[v] != nullptr; ++v)
    if (list[v][0] != '\0') names[v] = utf8_text(list[v]);
  return names;
}

// Takes raster coordinates from 0 and writes them from 1: x 0, y 0 gives "pixel (1, 1)".
std::string pixel_text(int x, int y) {
  return "pixel (" + std::to_string(x + 1) + ", " + std::to_string(y + 1) + ")";
}

}  // namespace

bool assess_rasters(const AssessmentOptions &o, Assessment *a, AssessmentFailure *fail) {
  raster_init();
  std::string error;
  std::unique_ptr<RasterInput> pred = open_input_raster(o.predicted, &error);
  if (!pred) {
    *fail = {AssessmentFault::input, o.predicted + ": " + error};
    return false;
  }
  const int width = pred->width(), height = pred->height();
  // Decides which one of ref and areas gets set; the other stays null. The tests of ref, areas and
  // vector below all rest on this choice.
  const bool vector = is_vector_source(o.reference);
  std::unique_ptr<RasterInput> ref;
  std::unique_ptr<VectorAreas> areas;
  if (vector) {
    if (o.reference_field.empty()) {
      *fail = {AssessmentFault::usage, o.reference +
                                           " is a vector source: give its class field with "
                                           "--reference-field"};
      return false;
    }
    // Burnt a strip at a time as the rows are read, never the whole grid.
    areas =
        VectorAreas::open(o.reference, *pred, {o.reference_field, o.layer, o.all_touched}, &error);
    if (!areas) {
      *fail = {AssessmentFault::input, error};
      return false;
    }
    const VectorTraining &summary = areas->summary();
    // This count is ready once the areas are open. The shared and conflicting pixels in the same
    // summary are complete only after the last strip, so their notes are added after the loop.
    if (summary.features_outside > 0)
      a->notes.push_back(std::to_string(summary.features_outside) + " of " +
                         std::to_string(summary.features) + " reference features lie outside " +
                         o.predicted);
  } else {
    if (!o.reference_field.empty() || !o.layer.empty() || o.all_touched) {
      *fail = {AssessmentFault::usage,
               "--reference-field, --layer and --all-touched apply to a vector "
               "reference only"};
      return false;
    }
    ref = open_input_raster(o.reference, &error);
    if (!ref) {
      *fail = {AssessmentFault::input, o.reference + ": " + error};
      return false;
    }
    // The loop reads the same window from both rasters and pairs pixels by position, which means
    // something only on one grid.
    if (!same_grid(*pred, o.predicted, *ref, o.reference, &error)) {
      *fail = {AssessmentFault::input, error};
      return false;
    }
  }

  // Classes: the values the predicted raster names, when it names any; reference names are
  // matched to them.
  // A reject value is no class even when the raster names it ("rejected").
  std::map<long, std::string> categories = category_names(*pred);
  // is_class_number comes first because converting NaN or a value out of range to long is
  // undefined, and a value such as 2.5 must not erase category 2.
  for (double v : o.reject_values)
    if (is_class_number(v)) categories.erase(static_cast<long>(v));
  std::vector<long> reference_of_name;  // vector name n (from 1) -> label
  // Gives area_names something to refer to that lives as long as the function when there are no
  // vector areas.
  const std::vector<std::string> no_names;
  const std::vector<std::string> &area_names = areas ? areas->summary().names : no_names;
  if (vector && !area_names.empty()) {
    if (categories.empty()) {
      *fail = {AssessmentFault::input,
               o.reference + ": the classes are names, but " + o.predicted +
                   " has no category names to match them; use a field of class "
                   "numbers"};
      return false;
    }
    for (const std::string &name : area_names) {
      // 0 means "not found", so a name that belongs only to value 0 is unknown too. The search
      // does not stop at the first match: when values 2 and 5 have the same name, the map's
      // ascending order makes 5 the label.
      long label = 0;
      for (const auto &c : categories)
        if (c.second == name) label = c.first;
      if (label == 0) {
        std::string known;
        for (const auto &c : categories) known += (known.empty() ? "" : ", ") + c.second;
        *fail = {AssessmentFault::input, o.reference + ": unknown class \"" + name +
                                             "\"; the classes of " + o.predicted + " are " + known};
        return false;
      }
      // Pushed in the order of area_names, so that name n, counted from 1, is found at index n - 1
      // when the burnt pixels are read.
      reference_of_name.push_back(label);
    }
  }
  // Fixes the classes before any sample is added, so a label outside the list is refused by
  // gmmsig_confusion_add instead of becoming a new class. Value 0 is left out, as it means
  // unlabelled. a->names gets the same labels, which the error message in the loop relies on.
  if (!categories.empty()) {
    std::vector<long> labels;
    for (const auto &c : categories)
      if (c.first != 0) labels.push_back(c.first);
    gmmsig_confusion_set_classes(a->matrix.get(), labels.data(), static_cast<int>(labels.size()));
    for (const auto &c : categories)
      if (c.first != 0) a->names[c.first] = c.second;
  }

  // Windows of about a million pixels (some 40 MB of working storage whatever the size): strips
  // of whole rows, and a row wider than that a window of columns at a time, as the training read
  // does. Vector areas are burnt a strip of whole rows at a time (4 bytes a pixel).
  const long long budget = 1LL << 20;
  // For a raster 2000 wide and 5000 high, 1048576 / 2000 gives strips of 524 rows. At a width of
  // 3000000 the division gives 0, raised to one row, which is then read in windows of 1048576,
  // 1048576 and 902848 columns.
  const int strip = static_cast<int>(
      std::max<long long>(1, std::min<long long>(height, budget / std::max(1, width))));
  const int cols = width <= budget ? width : static_cast<int>(budget);
  const std::size_t window = static_cast<std::size_t>(strip) * static_cast<std::size_t>(cols);
  std::vector<double> pv(window), rv(ref ? window : 0);
  std::vector<unsigned char> pvalid(window), rvalid(rv.size()), none;
  // Holds whole rows of the raster, not one window: when a row is split into several windows, they
  // all read from the same burnt strip.
  std::vector<std::int32_t> burnt(areas ? static_cast<std::size_t>(strip) * width : 0);
  std::vector<long> rl, pl;
  std::vector<std::size_t> where;  // the pixel of each sample in the window
  // Called after the class list is set, so a failure here means that the raster's own names
  // already exceed the cap.
  if (gmmsig_confusion_set_max_classes(a->matrix.get(), o.max_classes) != GMMSIG_OK) {
    *fail = {AssessmentFault::input, o.predicted + " names more classes than --max-classes " +
                                         std::to_string(o.max_classes)};
    return false;
  }
  std::vector<WideBlockReads::Input> inputs{{pred.get(), {1}}};
  if (ref) inputs.push_back({ref.get(), {1}});
  // No later line names this object. It works through its lifetime alone, so it has to be built
  // before the first window is read and stay in scope until the loop is done.
  const WideBlockReads wide(inputs, cols);
  for (int row = 0; row < height; row += strip) {
    const int nrows = std::min(strip, height - row);
    // Burnt once per strip, outside the loop over columns, because the summary counts its pixels
    // during the burning. The last strip may be shorter, hence nrows and not strip.
    if (areas && !areas->burn_rows(row, nrows, burnt.data(), &error)) {
      *fail = {AssessmentFault::input, error};
      return false;
    }
    for (int col = 0; col < width; col += cols) {
      const int ncols = std::min(cols, width - col);
      const std::size_t n = static_cast<std::size_t>(nrows) * ncols;
      // As label bands: NaN or an infinity that is not the band's nodata value is refused.
      if (!pred->read_label_window(col, row, ncols, nrows, pv.data(), pvalid.data(), &error)) {
        *fail = {AssessmentFault::input, o.predicted + ": " + error};
        return false;
      }
      if (ref &&
          !ref->read_label_window(col, row, ncols, nrows, rv.data(), rvalid.data(), &error)) {
        *fail = {AssessmentFault::input, o.reference + ": " + error};
        return false;
      }
      // The column and row in the raster of pixel p of the window.
      const auto x_of = [&](std::size_t p) { return col + static_cast<int>(p % ncols); };
      // p runs row by row through the window, so the divisor is this window's ncols, which is
      // smaller than cols at the right edge. With col 200, row 50 and ncols 100, p = 305 lies at x
      // 205, y 53.
      const auto y_of = [&](std::size_t p) { return row + static_cast<int>(p / ncols); };
      rl.clear();
      pl.clear();
      none.clear();
      where.clear();
      for (std::size_t p = 0; p < n; ++p) {
        long reference;
        if (vector) {
          // burnt starts at the strip's first row and has the full raster width as its stride,
          // while pv and rv have the window's; p cannot index it directly.
          const std::int32_t v = burnt[static_cast<std::size_t>(y_of(p) - row) * width +
                                       static_cast<std::size_t>(x_of(p))];
          if (v == 0) {
            ++a->not_assessed;
            continue;
          }
          // Burnt names count from 1, so v = 1 takes reference_of_name[0]; v = 0 was skipped
          // above, which keeps the index from going below 0. Without names the burnt value is the
          // class number itself.
          reference =
              reference_of_name.empty() ? v : reference_of_name[static_cast<std::size_t>(v - 1)];
        } else {
          const double v = rv[p];
          // Checked before is_class_number, so that a nodata value such as -9999.5 is skipped and
          // not refused as a bad label.
          if (!rvalid[p] || v == 0.0) {
            ++a->not_assessed;
            continue;
          }
          if (!is_class_number(v)) {
            *fail = {AssessmentFault::input, o.reference + ": " + pixel_text(x_of(p), y_of(p)) +
                                                 " holds " + shortest_number(v) +
                                                 ", which is not an integer class label"};
            return false;
          }
          reference = static_cast<long>(v);
        }
        // Looked at only for pixels with a reference label. A predicted value such as 2.5 is
        // therefore not refused where the pixel is not assessed anyway.
        const double v = pv[p];
        const bool rejected =
            std::find(o.reject_values.begin(), o.reject_values.end(), v) != o.reject_values.end();
        const bool unlabelled = !pvalid[p] || v == 0.0 || rejected;
        // A rejected value need not be a class number: it counts as unlabelled, so this test does
        // not apply to it.
        if (!unlabelled && !is_class_number(v)) {
          *fail = {AssessmentFault::input, o.predicted + ": " + pixel_text(x_of(p), y_of(p)) +
                                               " holds " + shortest_number(v) +
                                               ", which is not an integer class label"};
          return false;
        }
        // The four vectors grow together, one entry per assessed pixel. Skipped pixels have no
        // entry, so a sample's index differs from its pixel's, and where leads back from one to
        // the other.
        rl.push_back(reference);
        where.push_back(p);
        pl.push_back(unlabelled ? 0 : static_cast<long>(v));
        none.push_back(unlabelled ? 1 : 0);
      }
      // Receives the index of the refused sample in rl and pl, not a pixel of the window.
      std::size_t bad = 0;
      const int status =
          gmmsig_confusion_add(a->matrix.get(), rl.data(), pl.data(), none.data(), rl.size(), &bad);
      if (status == GMMSIG_OUT_OF_MEMORY) {
        *fail = {AssessmentFault::out_of_memory, "Out Of Memory"};
        return false;
      }
      // Without category names the matrix takes new labels as they come, so what it refuses is a
      // label beyond the cap.
      if (status != GMMSIG_OK && categories.empty()) {
        const std::size_t p = where[bad];
        *fail = {AssessmentFault::input,
                 o.reference + " and " + o.predicted + " hold more than " +
                     std::to_string(o.max_classes) + " distinct labels (the next one at " +
                     pixel_text(x_of(p), y_of(p)) + "); --max-classes raises the cap"};
        return false;
      }
      if (status != GMMSIG_OK) {
        // Only a fixed class list refuses labels: the one outside it names the side it came from.
        const bool ref_bad = a->names.find(rl[bad]) == a->names.end();
        // The reference is looked up first: if neither label of the sample is in the list, the
        // message names the reference one. When the reference label is known, the predicted one
        // must be at fault.
        const long label = ref_bad ? rl[bad] : pl[bad];
        std::string known;
        for (const auto &c : a->names)
          known += (known.empty() ? "" : ", ") + std::to_string(c.first);
        *fail = {AssessmentFault::input, (ref_bad ? o.reference : o.predicted) +
                                             ": unknown class " + std::to_string(label) +
                                             "; the classes " + o.predicted + " names are " +
                                             known};
        return false;
      }
    }
  }
  // Known only after all strips are burnt. It comes before the test of the measures so that areas
  // covering no pixel get their own message and not the general one.
  if (areas && !areas->any_pixel()) {
    *fail = {AssessmentFault::input, areas->no_pixel_message()};
    return false;
  }
  if (areas) {
    // Counted as the strips were burnt.
    const VectorTraining &summary = areas->summary();
    if (summary.shared_pixels > 0)
      a->notes.push_back(std::to_string(summary.shared_features) + " reference features share " +
                         std::to_string(summary.shared_pixels) +
                         (summary.shared_pixels == 1 ? " pixel" : " pixels") +
                         " with features of their class; each pixel is assessed once");
    if (summary.conflicting_pixels > 0)
      a->notes.push_back(std::to_string(summary.conflicting_pixels) +
                         " pixels claimed by reference features of different classes are not "
                         "assessed");
    // A reference class without a pixel is in no row of the matrix: said, not refused.
    for (const std::string &c : areas->classes_without_pixels())
      a->notes.push_back("reference " + c + "; it is not assessed");
  }
  gmmsig_accuracy m;
  // The measures in m are thrown away; the call serves to find out whether any sample was counted.
  // make_report takes the same measures later without testing the status, so an empty matrix has
  // to be refused here.
  if (gmmsig_confusion_measures(a->matrix.get(), &m) != GMMSIG_OK) {
    *fail = {AssessmentFault::input,
             o.reference + ": no pixel of " + o.predicted + " has a reference label"};
    return false;
  }
  return true;
}

// Expects an assessment filled successfully, as the statuses of the calls are not tested. Position
// i means the same class in classes, in names and in matrix_row, and the reports rely on that.
AccuracyReport make_report(const Assessment &a) {
  AccuracyReport r;
  gmmsig_confusion_measures(a.matrix.get(), &r.overall);
  const int k = gmmsig_confusion_nclasses(a.matrix.get());
  r.named = !a.names.empty();
  for (int i = 0; i < k; ++i) {
    gmmsig_class_accuracy c;
    gmmsig_confusion_class_measures(a.matrix.get(), i, &c);
    r.classes.push_back(c);
    const auto it = a.names.find(c.label);
    // Names from a text table are still as the table reader gave them, so they are converted here;
    // those from category_names have already been through utf8_text.
    r.names.push_back(it != a.names.end() ? utf8_text(it->second) : std::to_string(c.label));
  }
  return r;
}

// The result refers to *row, so one buffer serves a whole loop over the matrix, and the next call
// overwrites what the last one returned.
const std::vector<long long> &matrix_row(const Assessment &a, int i, std::vector<long long> *row) {
  row->resize(static_cast<std::size_t>(gmmsig_confusion_nclasses(a.matrix.get())) + 1);
  gmmsig_confusion_row(a.matrix.get(), i, row->data());
  return *row;
}

namespace {

std::string csv_number(double v) { return std::isnan(v) ? std::string() : shortest_number(v); }

// The measures of the whole assessment, by name in output order, as text; number writes the
// fractions (each output has its own form for the undefined ones).
std::vector<std::pair<std::string, std::string>> overall_measures(const Assessment &a,
                                                                  const AccuracyReport &r,
                                                                  std::string (*number)(double)) {
  // The counts are formatted here and the fractions by number, so both reports have the same
  // measures in the same order and differ only in how an undefined fraction looks.
  return {{"samples", std::to_string(r.overall.total)},
          {"not_assessed", std::to_string(a.not_assessed)},
          {"unlabelled", std::to_string(r.overall.unlabelled)},
          {"overall_accuracy", number(r.overall.overall)},
          {"chance_agreement", number(r.overall.chance)},
          {"kappa", number(r.overall.kappa)},
          {"kappa_standard_error", number(r.overall.kappa_se)}};
}

}  // namespace

void csv_report(const Assessment &a, const AccuracyReport &r, const ReportSink &emit) {
  const int k = static_cast<int>(r.classes.size());
  TableWriter t;
  // Hands on the finished line and empties the writer, so t holds about one line however large the
  // matrix is.
  auto row_done = [&] {
    t.end_row();
    emit(t.str());
    t.clear();
  };
  t.text("reference\\predicted");
  for (const std::string &n : r.names) t.text(n);
  t.text("unlabelled").text("total");
  row_done();
  std::vector<long long> row;
  for (int i = 0; i < k; ++i) {
    t.text(r.names[i]);
    // Writes k + 1 values, the last under "unlabelled". With two classes a line has the name,
    // three counts and the total: five fields, as in the heading.
    for (long long n : matrix_row(a, i, &row)) t.integer(n);
    t.integer(r.classes[i].reference);
    row_done();
  }
  t.text("total");
  for (int j = 0; j < k; ++j) t.integer(r.classes[j].predicted);
  t.integer(r.overall.unlabelled).integer(r.overall.total);
  row_done();
  // The empty line is put into the writer together with the heading and goes out with it in the
  // next row_done.
  t.blank_line().text("class").text("label").text("reference").text("predicted").text("correct");
  t.text("producers_accuracy").text("users_accuracy").text("f1");
  row_done();
  for (int i = 0; i < k; ++i) {
    const gmmsig_class_accuracy &c = r.classes[i];
    t.text(r.names[i]).integer(c.label).integer(c.reference).integer(c.predicted);
    t.integer(c.correct).number(c.producers).number(c.users).number(c.f1);
    row_done();
  }
  t.blank_line().text("measure").text("value");
  row_done();
  for (const auto &m : overall_measures(a, r, csv_number)) {
    t.text(m.first).text(m.second);
    row_done();
  }
}

void json_report(const Assessment &a, const AccuracyReport &r, const ReportSink &emit) {
  const int k = static_cast<int>(r.classes.size());
  std::string t = "{\n";
  // Each measure may end with a comma because "classes" always follows.
  for (const auto &m : overall_measures(a, r, json_number))
    t += "  \"" + m.first + "\": " + m.second + ",\n";
  t += "  \"classes\": [";
  for (int i = 0; i < k; ++i) {
    const gmmsig_class_accuracy &c = r.classes[i];
    // The comma goes before each element but the first, so none is left after the last one, and
    // with no classes the list is simply empty. The first piece emitted also carries the measures
    // written above.
    t += std::string(i ? "," : "") + "\n    {\"label\": " + std::to_string(c.label) +
         ", \"name\": " + json_string(r.names[i]) +
         ", \"reference\": " + std::to_string(c.reference) +
         ", \"predicted\": " + std::to_string(c.predicted) +
         ", \"correct\": " + std::to_string(c.correct) +
         ", \"producers_accuracy\": " + json_number(c.producers) +
         ", \"users_accuracy\": " + json_number(c.users) + ", \"f1\": " + json_number(c.f1) + "}";
    emit(t);
    t.clear();
  }
  t += "\n  ],\n  \"confusion_matrix\": {\"rows\": \"reference\", \"columns\": \"predicted\", "
       "\"last_column\": \"unlabelled\", \"counts\": [";
  std::vector<long long> row;
  for (int i = 0; i < k; ++i) {
    t += std::string(i ? "," : "") + "\n    [";
    bool first = true;
    for (long long n : matrix_row(a, i, &row)) {
      if (!first) t += ", ";
      first = false;
      t += std::to_string(n);
    }
    t += "]";
    emit(t);
    t.clear();
  }
  t += "\n  ]}\n}\n";
  // Needed after the last row, since t still holds the closing brackets. The pieces are valid JSON
  // only when joined in the order they were emitted.
  emit(t);
}

struct AssessmentReports::Files {
  std::unique_ptr<OutputFile> csv, json;
};

AssessmentReports::AssessmentReports() : files_(new Files) {}
// Defined here and not in the header, because deleting Files through the unique_ptr needs the
// complete type.
AssessmentReports::~AssessmentReports() = default;

namespace {

// Call it straight after the failing step. errno is saved first, since building the message could
// change it.
AssessmentFailure output_failure(const std::string &path, const char *what) {
  const int code = errno;
  return {AssessmentFault::output, path + ": " + what + ": " + std::strerror(code), path, code};
}

}  // namespace

bool AssessmentReports::open(const std::string &csv, const std::string &json,
                             AssessmentFailure *fail) {
  for (auto f : {std::make_pair(&files_->csv, &csv), std::make_pair(&files_->json, &json)}) {
    // An empty path leaves the pointer null, and write() skips that report.
    if (f.second->empty()) continue;
    f.first->reset(new OutputFile(*f.second));
    if (!(*f.first)->open()) {
      *fail = output_failure(*f.second, "cannot create");
      // Dropped after output_failure has read errno, as closing the file could change it. When the
      // JSON file fails, a CSV file opened before it stays in files_, not yet committed.
      f.first->reset();
      return false;
    }
  }
  return true;
}

bool AssessmentReports::write(const Assessment &a, const AccuracyReport &r,
                              AssessmentFailure *fail) {
  // Both files written and on the disk before either replaces what was there.
  std::vector<OutputFile *> files;
  for (OutputFile *f : {files_->csv.get(), files_->json.get()}) {
    if (f == nullptr) continue;
    std::FILE *stream = f->stream();
    const ReportSink emit = [&](const std::string &text) {
      std::fwrite(text.data(), 1, text.size(), stream);
    };
    // Compared by address. With no CSV path the pointer is null and f is not, so the JSON file
    // cannot be taken for the CSV one.
    if (f == files_->csv.get())
      csv_report(a, r, emit);
    else
      json_report(a, r, emit);
    if (!f->close_stream()) {
      *fail = output_failure(f->path(), "cannot write");
      // Returns before commit_outputs, so when the JSON file fails here, the finished CSV file is
      // not committed either.
      return false;
    }
    files.push_back(f);
  }
  std::string failed;
  if (!commit_outputs(files, &failed)) {
    *fail = output_failure(failed, "cannot write");
    return false;
  }
  return true;
}

}  // namespace gmmsig
