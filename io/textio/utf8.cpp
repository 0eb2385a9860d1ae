// UTF-8 checks and the Latin-1 fallback for bytes that are not UTF-8.
#include "io/textio/utf8.h"

namespace gmmsig {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there starts none.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned long code;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so starting at 0xC2 spares two-byte
  // sequences the overlong check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; this also keeps text[i + k]
  // within bounds.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char t = static_cast<unsigned char>(text[i + k]);
    if ((t & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (t & 0x3Fu);
  }
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_text(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Only one byte is consumed, so the next may start a valid sequence again. Bytes arriving
      // here are 0x80 or above, which two bytes can hold: 0xE9 becomes C3 A9.
      const unsigned char c = static_cast<unsigned char>(text[i++]);
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string shortened_text(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0, i = 0, cut = 0;  // cut: the byte where the first max_chars - 3 end
  const std::size_t keep = max_chars > 3 ? max_chars - 3 : 0;
  while (i < text.size()) {
    // Whether the text is too long shows only at character max_chars + 1, so the cut is noted in
    // passing. With max_chars 5, "abcdef" has its cut at byte 2 and gives "ab..."; below 3 there
    // is no room for the dots and a longer text gives an empty string.
    if (chars == keep) cut = i;
    const std::size_t n = sequence_length(text, i);
    i += n == 0 ? 1 : n;
    if (++chars > max_chars)
      return std::string(text.substr(0, cut)) + (max_chars >= 3 ? "..." : "");
  }
  return std::string(text);
}

}  // namespace gmmsig
