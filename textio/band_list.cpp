// Band and column lists ("1-3,5", "red,nir"): one parser for both, differing only in the noun of
// their messages and in whether names are looked up.
#include "textio/band_list.h"

#include <new>
#include <string_view>

#include "textio/messages.h"

namespace gmmsig {
namespace textio_detail {

// Turns a written list of numbers, ranges and names into positions counted from 1, in the order
// written and without repeats. Both public parsers describe their list in a ListSpec and pass it
// through guarded, which turns exceptions into messages, to parse_list. That splits at commas, has
// parse_item resolve one item to a first and last number, and appends the numbers between them. A
// refusal leaves the output vector empty and a message in *error.
std::string quoted(std::string_view text) {
  std::string out = "'";
  std::size_t n = 0;
  for (unsigned char c : text) {
    // The limit counts input bytes, not output: 40 are shown, and the 41st is replaced by the
    // dots. An escaped byte takes four characters, so the result can be longer than 40.
    if (++n > 40) {
      out += "...";
      break;
    }
    // A single quote inside the text is escaped as \x27, so it cannot be taken for the closing
    // one.
    if (c >= 0x20 && c < 0x7f && c != '\'') {
      out += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "'";
}

std::string list_names(const std::vector<std::string> &names, std::size_t limit) {
  std::string out;
  for (std::size_t k = 0; k < names.size() && k < limit; ++k) {
    if (k > 0) out += ", ";
    out += quoted(names[k]);
  }
  // With 12 names and a limit of 10, the text ends in ", and 2 more".
  if (names.size() > limit) out += ", and " + std::to_string(names.size() - limit) + " more";
  return out;
}

}  // namespace textio_detail

namespace {

using textio_detail::list_names;
using textio_detail::quoted;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  // Refusing the empty string keeps "-3" and "3-" from passing as ranges with a missing end.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits as a number, or -1 when there are more than 9 of them (beyond any band count).
long digits_value(std::string_view s) {
  // Nine digits fit a 32-bit long, so the loop cannot overflow. The -1 fails the callers' test for
  // less than 1 and is reported as out of range. Leading zeros count as digits too.
  if (s.size() > 9) return -1;
  long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The pointers are borrowed and must stay valid for the call. An empty names vector differs from
// null: names are then allowed, but there is no header to find them in.
struct ListSpec {
  const char *noun;                       // "band" or "column"
  const std::vector<std::string> *names;  // null: numbers only
  int count;
};

// Takes the number as it was written, because digits_value may have reduced it to -1. Example:
// "band 9 does not exist: there are 7 bands".
std::string out_of_range(const ListSpec &spec, std::string_view number) {
  return std::string(spec.noun) + " " + std::string(number) + " does not exist: there " +
         (spec.count == 1 ? "is 1 " + std::string(spec.noun)
                          : "are " + std::to_string(spec.count) + " " + spec.noun + "s");
}

// One item into *first..*last (numbers from 1); false with *error.
bool parse_item(std::string_view item, const ListSpec &spec, long *first, long *last,
                std::string *error) {
  // Numbers and ranges are tried before names, so a column named "3" or "1-3" cannot be reached by
  // that name.
  if (all_digits(item)) {
    *first = *last = digits_value(item);
    if (*first < 1 || *first > spec.count) {
      *error = out_of_range(spec, item);
      return false;
    }
    return true;
  }
  const std::size_t dash = item.find('-');
  if (dash != std::string_view::npos) {
    const std::string_view a = trim(item.substr(0, dash)), b = trim(item.substr(dash + 1));
    // When either side is not a plain number, the item falls through to the name lookup; that lets
    // a name such as "near-ir" contain a dash. "1-2-3" splits into "1" and "2-3" and falls through
    // as well.
    if (all_digits(a) && all_digits(b)) {
      *first = digits_value(a);
      *last = digits_value(b);
      if (*first < 1 || *first > spec.count) {
        *error = out_of_range(spec, a);
        return false;
      }
      if (*last < 1 || *last > spec.count) {
        *error = out_of_range(spec, b);
        return false;
      }
      // Both ends are within bounds by now, so the suggested range is usable: "5-3" gives "write
      // 3-5".
      if (*first > *last) {
        *error = "range " + quoted(item) + " runs backwards; write " + std::string(b) + "-" +
                 std::string(a);
        return false;
      }
      return true;
    }
  }
  if (spec.names != nullptr) {
    // The match is exact, including case, and the first of several equal names wins.
    for (std::size_t k = 0; k < spec.names->size(); ++k) {
      if ((*spec.names)[k] == item) {
        *first = *last = static_cast<long>(k) + 1;
        return true;
      }
    }
    *error = quoted(item) + " is neither a column number from 1 to " + std::to_string(spec.count) +
             (spec.names->empty()
                  ? " nor a name: the text has no header line"
                  : " nor a name in the header line, whose names are " + list_names(*spec.names));
    return false;
  }
  *error = quoted(item) + " is not a " + spec.noun + " number or range (such as 1-3,5)";
  return false;
}

bool parse_list(const std::string &text, const ListSpec &spec, std::vector<int> *out,
                std::string *error) {
  out->clear();
  if (trim(text).empty()) {
    *error = std::string("the ") + spec.noun + " list is empty";
    return false;
  }
  // Indexed by the number itself, so slot 0 stays unused. parse_item has bounded every v to
  // 1..count before it is used as an index.
  std::vector<char> seen(static_cast<std::size_t>(spec.count) + 1, 0);
  const std::string_view all(text);
  std::size_t pos = 0;
  for (int number = 1;; ++number) {
    const std::size_t comma = all.find(',', pos);
    const std::string_view item = trim(
        all.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Items count from 1, so both "1,,3" and "1," report item 2.
    if (item.empty()) {
      *error = "item " + std::to_string(number) + " of the " + spec.noun + " list is empty";
      out->clear();
      return false;
    }
    long first = 0, last = 0;
    if (!parse_item(item, spec, &first, &last, error)) {
      out->clear();
      return false;
    }
    // Duplicates are found on expanded numbers, whatever their spelling: "1-3,2" is refused at 2,
    // and so is a name together with its own number.
    for (long v = first; v <= last; ++v) {
      if (seen[static_cast<std::size_t>(v)]) {
        *error = std::string(spec.noun) + " " + std::to_string(v) + " is listed twice";
        out->clear();
        return false;
      }
      seen[static_cast<std::size_t>(v)] = 1;
      out->push_back(static_cast<int>(v));
    }
    if (comma == std::string_view::npos) return true;
    // After a trailing comma pos equals the text size, where substr still gives an empty view, so
    // the next round reports the empty item.
    pos = comma + 1;
  }
}

bool guarded(const std::string &text, const ListSpec &spec, std::vector<int> *out,
             std::string *error) noexcept {
  try {
    return parse_list(text, spec, out, error);
  } catch (const std::bad_alloc &) {
    out->clear();
    *error = "out of memory";
  } catch (...) {
    out->clear();
    *error = "unexpected failure";
  }
  return false;
}

}  // namespace

bool parse_band_ranges(const std::string &text, int max_band, std::vector<int> *bands,
                       std::string *error) {
  // A negative maximum becomes 0, which keeps the size of the seen vector valid and makes every
  // number out of range.
  return guarded(text, {"band", nullptr, max_band < 0 ? 0 : max_band}, bands, error);
}

bool parse_column_ranges(const std::string &text, const std::vector<std::string> &names,
                         int ncolumns, std::vector<int> *columns, std::string *error) {
  // The names pointer is set even when there are no names, which selects the messages that mention
  // the header line.
  return guarded(text, {"column", &names, ncolumns < 0 ? 0 : ncolumns}, columns, error);
}

}  // namespace gmmsig
