// How the readers of text and their callers show user text in messages: one safe line whatever
// the input holds.
#include "io/textio/messages.h"

namespace gmmsig {

std::string quoted_text(std::string_view text) {
  std::string out = "'";
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (++n > 40) {
      out += "...";
      break;
    }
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

std::string quoted_list(const std::vector<std::string> &names, std::size_t limit) {
  std::string out;
  for (std::size_t k = 0; k < names.size() && k < limit; ++k) {
    if (k > 0) out += ", ";
    out += quoted_text(names[k]);
  }
  if (names.size() > limit) out += ", and " + std::to_string(names.size() - limit) + " more";
  return out;
}

}  // namespace gmmsig
