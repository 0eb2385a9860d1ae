// Band and column lists ("1-3,5", "red,nir"): one parser for both, differing only in the noun of
// their messages and in whether names are looked up.
#include "io/textio/band_list.h"

#include <new>
#include <string_view>

#include "io/textio/messages.h"

namespace gmmsig {

namespace {

// Turns a comma-separated list into numbers counted from 1, in the order written. The two public
// entry points choose the rules (noun, names, upper bound) and pass them through guarded to
// parse_list, which cuts the text at commas. parse_item resolves one item to a first and last
// number, and parse_list expands that pair after checking for repeats. A failure at any stage
// returns false with the message set and the output emptied, so a caller never sees half a list.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty text is not a number, so "-3" or "3-" fails the range test in parse_item and goes on to
// the name lookup or the final message.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits as a number, or -1 when there are more than 9 of them (beyond any band count).
long digits_value(std::string_view s) {
  // Nine digits reach at most 999999999, which fits even a 32-bit long. Leading zeros count
  // towards the nine, so "0000000001" is refused too.
  if (s.size() > 9) return -1;
  long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

struct ListRules {
  const char *noun;                       // "band" or "column"
  const std::vector<std::string> *names;  // null: numbers only
  // The highest number accepted. The entry points raise a negative value to 0, with which no
  // number is in range.
  int count;
};

std::string out_of_range(const ListRules &rules, std::string_view number) {
  return std::string(rules.noun) + " " + std::string(number) + " does not exist: there " +
         (rules.count == 1 ? "is 1 " + std::string(rules.noun)
                           : "are " + std::to_string(rules.count) + " " + rules.noun + "s");
}

// One item into *first..*last (numbers from 1); false with *error.
bool parse_item(std::string_view item, const ListRules &rules, long *first, long *last,
                std::string *error) {
  if (all_digits(item)) {
    *first = *last = digits_value(item);
    // The -1 for too many digits fails here as well, and the message quotes the digits as typed
    // instead of the -1.
    if (*first < 1 || *first > rules.count) {
      *error = out_of_range(rules, item);
      return false;
    }
    return true;
  }
  // Only the first dash splits the item. "1-2-3" gives "1" and "2-3", which is not a range, and a
  // header name such as "near-ir" likewise falls through to the name lookup.
  const std::size_t dash = item.find('-');
  if (dash != std::string_view::npos) {
    const std::string_view a = trim(item.substr(0, dash)), b = trim(item.substr(dash + 1));
    if (all_digits(a) && all_digits(b)) {
      *first = digits_value(a);
      *last = digits_value(b);
      if (*first < 1 || *first > rules.count) {
        *error = out_of_range(rules, a);
        return false;
      }
      if (*last < 1 || *last > rules.count) {
        *error = out_of_range(rules, b);
        return false;
      }
      // Tested after both ends are known to be in range, so the swapped range the message suggests
      // is one that would be accepted: "3-1" proposes 1-3.
      if (*first > *last) {
        *error = "range " + quoted_text(item) + " runs backwards; write " + std::string(b) + "-" +
                 std::string(a);
        return false;
      }
      return true;
    }
  }
  if (rules.names != nullptr) {
    for (std::size_t k = 0; k < rules.names->size(); ++k) {
      // When the header repeats a name, the first column that bears it wins.
      if ((*rules.names)[k] == item) {
        *first = *last = static_cast<long>(k) + 1;
        return true;
      }
    }
    *error = quoted_text(item) + " is neither a column number from 1 to " +
             std::to_string(rules.count) +
             (rules.names->empty()
                  ? " nor a name: the text has no header line"
                  : " nor a name in the header line, whose names are " + quoted_list(*rules.names));
    return false;
  }
  *error = quoted_text(item) + " is not a " + rules.noun + " number or range (such as 1-3,5)";
  return false;
}

bool parse_list(const std::string &text, const ListRules &rules, std::vector<int> *out,
                std::string *error) {
  out->clear();
  if (trim(text).empty()) {
    *error = std::string("the ") + rules.noun + " list is empty";
    return false;
  }
  // One flag per number, indexed by the number itself; entry 0 stays unused, hence the extra
  // element.
  std::vector<char> seen(static_cast<std::size_t>(rules.count) + 1, 0);
  const std::string_view all(text);
  std::size_t pos = 0;
  // The count of items serves the message alone. After "1," pos equals the text's length, where
  // substr still gives an empty view, so item 2 is reported as empty.
  for (int number = 1;; ++number) {
    const std::size_t comma = all.find(',', pos);
    const std::string_view item = trim(
        all.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (item.empty()) {
      *error = "item " + std::to_string(number) + " of the " + rules.noun + " list is empty";
      out->clear();
      return false;
    }
    long first = 0, last = 0;
    if (!parse_item(item, rules, &first, &last, error)) {
      out->clear();
      return false;
    }
    for (long v = first; v <= last; ++v) {
      // Catches repeats across items as well as equal items: "1-3,2" stores 1, 2 and 3, then stops
      // at the second 2.
      if (seen[static_cast<std::size_t>(v)]) {
        *error = std::string(rules.noun) + " " + std::to_string(v) + " is listed twice";
        out->clear();
        return false;
      }
      seen[static_cast<std::size_t>(v)] = 1;
      out->push_back(static_cast<int>(v));
    }
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

// Nothing may be thrown past this point, so an exception becomes a plain false, and numbers stored
// before it are dropped.
bool guarded(const std::string &text, const ListRules &rules, std::vector<int> *out,
             std::string *error) noexcept {
  try {
    return parse_list(text, rules, out, error);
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
  return guarded(text, {"band", nullptr, max_band < 0 ? 0 : max_band}, bands, error);
}

bool parse_column_ranges(const std::string &text, const std::vector<std::string> &names,
                         int ncolumns, std::vector<int> *columns, std::string *error) {
  return guarded(text, {"column", &names, ncolumns < 0 ? 0 : ncolumns}, columns, error);
}

}  // namespace gmmsig
