// The class,prior table on the project's table reader and writer (io/textio): how a row addresses
// a class (number, title or position), the prior's checks, and the writer's choice of address.
#include "application/decision/priors.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "io/textio/messages.h"
#include "io/textio/table_reader.h"
#include "io/textio/table_writer.h"

namespace {

using gmmsig::quoted_text;
using gmmsig::TableReader;

// The pointer handed to fn belongs to text, so it is good only for the duration of the call; a
// null fn drops the message while the caller still returns its status.
void say(gmmsig_message_fn fn, void *user, const std::string &text) {
  if (fn != nullptr) fn(user, text.c_str());
}

// How the first column names a class: class_value tries a class number first and then a title,
// while the other three accept only their own form.
enum class Address { class_value, number, title, position };

// Folds only A to Z of a, without the locale; b must already be lower case, since it is compared
// as it stands.
bool lower_equals(std::string_view a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char ch = a[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != b[i]) return false;
  }
  return true;
}

// Leaves *address untouched when the name is none of the four, so the caller's default survives a
// false return.
bool address_of_header(std::string_view name, Address *address) {
  if (lower_equals(name, "class"))
    *address = Address::class_value;
  else if (lower_equals(name, "number"))
    *address = Address::number;
  else if (lower_equals(name, "title"))
    *address = Address::title;
  else if (lower_equals(name, "position"))
    *address = Address::position;
  else
    return false;
  return true;
}

// "1, 2 and 3": positions from 1 of the classes in matches, at most 10 of them.
std::string positions_text(const std::vector<int> &matches) {
  std::string out;
  for (std::size_t k = 0; k < matches.size() && k < 10; ++k) {
    // " and " goes before the last match only when the list is complete: three matches give "1, 2
    // and 3", while twelve stop after the tenth and end in "10 and 2 more".
    if (k > 0) out += k + 1 == matches.size() ? " and " : ", ";
    out += std::to_string(matches[k] + 1);
  }
  if (matches.size() > 10) out += " and " + std::to_string(matches.size() - 10) + " more";
  return out;
}

// "class 3 (water)" or "class 3": how messages name class c.
std::string class_text(const SigSet *S, int c) {
  const char *title = I_GetClassTitle(&S->classes[c]);
  return "class " + std::to_string(S->classes[c].classnum) +
         (*title != '\0' ? " (" + quoted_text(title) + ")" : std::string());
}

// Holds what one read needs so that each step can report and return in one expression. The four
// leading fields are filled by position in the entries below, so their order matters, and out must
// be set before parse runs.
struct Parser {
  const SigSet *S;
  std::string name;
  gmmsig_message_fn fn;
  void *user;

  int refuse(long line, long field, const std::string &why) {
    say(fn, user, gmmsig::format_text_error(name, {line, field, why}));
    return GMMSIG_REJECTED;
  }

  // The class a field addresses, or -1 with *why.
  int find(std::string_view text, Address address, std::string *why) {
    const int nc = S->nclasses;
    std::vector<int> matches;
    if (address == Address::position) {
      long position = 0;
      // The range is tested while the value is still a long, so the narrowing to int below cannot
      // lose digits.
      if (!gmmsig::parse_class_number(text, &position) || position < 1 || position > nc) {
        *why = "position " + quoted_text(text) + " is not a whole number from 1 to " +
               std::to_string(nc) + ", the classes of the signature set";
        return -1;
      }
      // Positions count from 1 in the table and from 0 in the array: "3" gives index 2.
      return static_cast<int>(position - 1);
    }
    long number = 0;
    // With a title header the text is never read as a number, so a class titled "7" is found by
    // its title even if another class has number 7.
    const bool is_number = address != Address::title && gmmsig::parse_class_number(text, &number);
    if (is_number) {
      for (int c = 0; c < nc; ++c)
        if (S->classes[c].classnum == number) matches.push_back(c);
      // A unique number wins before titles are looked at. Under a class header, "7" therefore
      // means class number 7 even when another class is titled "7".
      if (matches.size() == 1) return matches[0];
    }
    std::vector<int> titled;
    if (address != Address::number)
      for (int c = 0; c < nc; ++c)
        if (text == I_GetClassTitle(&S->classes[c])) titled.push_back(c);
    // Reached with no number match or several; when two classes share number 7 but exactly one is
    // titled "7", that title settles it.
    if (titled.size() == 1) return titled[0];
    if (matches.size() > 1 || titled.size() > 1) {
      // When both the number and the title are shared, the message speaks of the title and lists
      // its positions.
      const std::vector<int> &shared = titled.size() > 1 ? titled : matches;
      *why = std::string(titled.size() > 1 ? "title " : "class number ") + quoted_text(text) +
             " is shared by the classes at positions " + positions_text(shared) +
             "; address them by position (a header line position,prior)";
      return -1;
    }
    std::string known;
    // At most 30 classes are listed, which bounds the message for large sets; with 42 classes it
    // ends in "and 12 more".
    for (int c = 0; c < nc && c < 30; ++c) {
      known += c == 0 ? "" : ", ";
      known += std::to_string(S->classes[c].classnum);
      const char *title = I_GetClassTitle(&S->classes[c]);
      if (*title != '\0') known += " (" + quoted_text(title) + ")";
    }
    if (nc > 30) known += ", and " + std::to_string(nc - 30) + " more";
    *why = std::string(address == Address::number ? "no class number " : "no class ") +
           quoted_text(text) + " in the signature set; its classes are " + known;
    return -1;
  }

  int parse(TableReader &table, bool opened) {
    // A failed open leaves its reason in the table's error, so it is reported the same way as a
    // failure while reading rows.
    if (!opened) return from_table(table);
    const int nc = S->nclasses;
    if (table.ncolumns() == 0) return refuse(0, 0, "no priors: the table has no line with fields");
    Address address = Address::class_value;
    // Without a header line the address stays class_value, so plain rows may use either numbers or
    // titles.
    if (table.header_line() != 0) {
      const std::vector<std::string> &names = table.column_names();
      if (names.size() != 2 || !address_of_header(names[0], &address) ||
          !lower_equals(names[1], "prior"))
        return refuse(table.header_line(), 0,
                      "the first line holds no number, so it is the header; a priors table's "
                      "header is class,prior (or number, title or position in place of class)");
    }
    std::vector<double> values(static_cast<std::size_t>(nc), 0.0);
    // 0 means that no row has set the class yet. This, and not the value, tells a missing class
    // from one given a prior of 0.
    std::vector<long> row_of(static_cast<std::size_t>(nc), 0);  // line that set each class
    while (table.next()) {
      const long line = table.line_number();
      if (!table.check_field_count()) return from_table(table);
      if (table.ncolumns() != 2)
        return refuse(
            line, 0,
            "expected 2 fields (class,prior), found " + std::to_string(table.fields().size()));
      const std::string_view key = table.fields()[0], value = table.fields()[1];
      std::string why;
      const int cls = find(key, address, &why);
      if (cls < 0) return refuse(line, 1, why);
      double prior = 0.0;
      if (gmmsig::parse_table_number(value, &prior) != gmmsig::NumberStatus::ok || prior < 0.0)
        return refuse(line, 2,
                      "prior " + quoted_text(value) + " is not a finite decimal number >= 0");
      // Duplicates are caught by class and not by text, so a row "3" and a row "water" that
      // address the same class collide here.
      if (row_of[cls] != 0)
        return refuse(
            line, 1,
            class_text(S, cls) + " already has a prior (line " + std::to_string(row_of[cls]) + ")");
      row_of[cls] = line;
      values[cls] = prior;
    }
    // next() returns false both at the end of the table and on an error; without this test a table
    // cut short would be reported as lacking priors.
    if (!table.ok()) return from_table(table);
    // Priors whose sum overflows are taken: the decisions keep their ratios (decision.h).
    bool positive = false;
    for (int c = 0; c < nc; ++c) {
      // Each class needs its own row, even for a prior of 0; the first one missing in array order
      // is named.
      if (row_of[c] == 0) return refuse(0, 0, "no prior for " + class_text(S, c));
      positive = positive || values[c] > 0.0;
    }
    if (!positive) return refuse(0, 0, "every prior is 0; at least one must be above 0");
    // The only write to out, made after the last check, so a refused table leaves the destination
    // as it was. gmmsig_parse_priors relies on this, as it passes the caller's array directly.
    std::memcpy(out, values.data(), values.size() * sizeof(double));
    return GMMSIG_OK;
  }

  int from_table(const TableReader &table) {
    const gmmsig::TextError &e = table.error();
    if (e.line == 0 && e.message == "out of memory") return GMMSIG_OUT_OF_MEMORY;
    return refuse(e.line, e.field, e.message);
  }

  double *out = nullptr;
};

// Fields are separated by commas alone, so that a title with blanks needs no quotes.
gmmsig::TableOptions table_options() {
  gmmsig::TableOptions options;
  options.separator = ',';
  return options;
}

// S is tested before its nclasses is read, so the order of the operands matters.
bool valid_arguments(const SigSet *S, const double *priors) {
  return S != nullptr && priors != nullptr && S->nclasses >= 1;
}

}  // namespace

extern "C" {

// Reads into a private copy and hands it over only after the stream's own error flag has been
// checked.
int gmmsig_read_priors(const char *path, const SigSet *S, double *priors, gmmsig_message_fn fn,
                       void *user) {
  if (path == nullptr || !valid_arguments(S, priors)) {
    say(fn, user, "priors: no file, no signature set or a set without classes");
    return GMMSIG_REJECTED;
  }
  try {
    Parser parser{S, path, fn, user};
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
      say(fn, user, parser.name + ": cannot open: " + std::strerror(errno));
      return GMMSIG_IO_ERROR;
    }
    // The priors go to a copy first: a read error found on the way leaves them as they were.
    std::vector<double> values(static_cast<std::size_t>(S->nclasses));
    parser.out = values.data();
    int status;
    {
      TableReader table;
      const bool opened = table.open_stream(f, table_options());
      status = parser.parse(table, opened);  // a read error is said there, as the table has it
    }
    // The flag must be read before fclose, which ends the stream's life. It then outranks the
    // parse status, so a failing disk yields an I/O error even if the rows read so far were
    // refused.
    const bool read_failed = std::ferror(f) != 0;
    std::fclose(f);
    if (read_failed) return GMMSIG_IO_ERROR;
    if (status == GMMSIG_OK) std::memcpy(priors, values.data(), values.size() * sizeof(double));
    return status;
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

int gmmsig_parse_priors(const char *text, size_t length, const char *name, const SigSet *S,
                        double *priors, gmmsig_message_fn fn, void *user) {
  // A null text is accepted with length 0 and is then parsed as an empty buffer.
  if ((text == nullptr && length > 0) || !valid_arguments(S, priors)) {
    say(fn, user, "priors: no text, no signature set or a set without classes");
    return GMMSIG_REJECTED;
  }
  try {
    Parser parser{S, name != nullptr ? name : "priors", fn, user};
    parser.out = priors;
    TableReader table;
    const bool opened =
        table.open_buffer(text != nullptr ? text : "", length, gmmsig::TableOptions());
    return parser.parse(table, opened);
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

// Checks all priors before producing output, so a rejected array leaves the stream untouched. The
// stream stays open for the caller.
int gmmsig_write_priors(FILE *fd, const SigSet *S, const double *priors) {
  if (fd == nullptr || S == nullptr || S->nclasses < 1 || priors == nullptr) return GMMSIG_REJECTED;
  bool positive = false;
  for (int c = 0; c < S->nclasses; ++c) {
    // Not a number would pass the comparison with 0, so the finite test is what stops it.
    if (!std::isfinite(priors[c]) || priors[c] < 0.0) return GMMSIG_REJECTED;
    positive = positive || priors[c] > 0.0;
  }
  if (!positive) return GMMSIG_REJECTED;
  try {
    const int nc = S->nclasses;
    // Both start true and are struck out by the first class or pair that makes that form
    // ambiguous. Numbers 1, 2, 2 with titles "a", "b", "c" leave titles; if two titles also match,
    // positions remain, which are unique by construction.
    bool numbers = true, titles = true;
    for (int a = 0; a < nc; ++a) {
      const char *ta = I_GetClassTitle(&S->classes[a]);
      // An empty title names no class, and one with a line break is not used as a key.
      if (*ta == '\0' || std::strpbrk(ta, "\r\n") != nullptr) titles = false;
      for (int b = a + 1; b < nc; ++b) {
        if (S->classes[a].classnum == S->classes[b].classnum) numbers = false;
        if (std::strcmp(ta, I_GetClassTitle(&S->classes[b])) == 0) titles = false;
      }
    }
    const Address address = numbers  ? Address::class_value
                            : titles ? Address::title
                                     : Address::position;
    gmmsig::TableWriter table;
    // The header word must agree with the address chosen above, because the reader picks its
    // lookup from it: a title "12" written under "title" is not taken for a number.
    table.text(numbers ? "class" : titles ? "title" : "position").text("prior").end_row();
    for (int c = 0; c < nc; ++c) {
      if (address == Address::class_value)
        table.integer(S->classes[c].classnum);
      else if (address == Address::title)
        table.text(I_GetClassTitle(&S->classes[c]));
      else
        table.integer(c + 1);
      table.number(priors[c]).end_row();
    }
    // Flushing brings out failures of buffered output before success is reported. The error flag
    // is sticky, so an earlier failed write on the same stream also gives an I/O error.
    if (!table.write_to(fd) || std::fflush(fd) != 0 || std::ferror(fd) != 0) return GMMSIG_IO_ERROR;
    return GMMSIG_OK;
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

}  // extern "C"
