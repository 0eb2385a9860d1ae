// The record of the bands a signature set was fitted on: its words after the set, their
// percent-encoding, finding it in a file's text with the format's levels, and the rule that
// applies it to a source.
#include "sigset/band_record.h"

#include <cstdlib>
#include <cstring>
#include <new>  // std::bad_alloc
#include <string>
#include <vector>

namespace {

// Converts between a GmmsigBandRecord and its line of text, and checks a source against the
// record. Writing builds the whole line, passing descriptions through encode. Reading loads the
// rest of the stream, walks it word by word with a Scanner that tracks the class nesting, and
// hands the words after the marker to parse_record. Setting and reading both end in fill, which
// allocates what gmmsig_band_record_release frees. Both release the record first, so it must have
// been through gmmsig_band_record_init before its first use. The entry points that build strings
// turn std::bad_alloc into a status, so that exception does not cross the C interface.
const char kMarker[] = "fitted-bands";

// Bytes that are white space to the format's reader (isspace in the C locale).
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the valid UTF-8 sequence at s[i..n), or 0 when the byte there does not start one
// (overlong forms, surrogates and code points beyond U+10FFFF are not valid).
std::size_t utf8_length(const unsigned char *s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The narrowed second byte shuts out overlong forms: E0 9F BF would give U+07FF, which fits in
    // two bytes. F0 gets the same treatment below.
    if (c == 0xE0) lo = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate, so after ED the second byte stops at 9F.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point; a second byte of 90 would pass it.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Comes before any continuation byte is read, so a sequence cut off at the end of the text is
  // reported as invalid instead of being read past n.
  if (n - i < len) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  return len;
}

// Valid multi-byte characters are copied whole. Other bytes are taken singly, so "a:b" becomes
// "a%3Ab" and a stray E9 byte becomes "%E9". '%' itself has to be escaped, or decode would take a
// literal one for the start of an escape.
std::string encode(const char *text) {
  static const char hex[] = "0123456789ABCDEF";
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  const std::size_t n = std::strlen(text);
  std::string out;
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    const std::size_t len = utf8_length(s, i, n);
    if (len > 1) {
      out.append(text + i, len);
      i += len;
      continue;
    }
    if (len == 0 || c <= ' ' || c == 0x7F || c == ':' || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    // After an invalid byte only that byte is passed over, so a valid character starting right
    // behind it is still recognised.
    ++i;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Inverse of encode, though it also takes lower-case hex digits. Returns false for a cut-off or
// non-hex escape, and for a decoded zero byte, which would silently shorten the description once
// it is held as a C string.
bool decode(const std::string &word, std::string *out) {
  out->clear();
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      *out += word[i];
      continue;
    }
    // Both digits must lie inside the word: in "%4" i + 2 equals the size and the word is refused,
    // while "%41" passes.
    if (i + 2 >= word.size()) return false;
    const int a = hex_value(word[i + 1]), b = hex_value(word[i + 2]);
    if (a < 0 || b < 0) return false;
    *out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return out->find('\0') == std::string::npos;
}

// A band number from 1 to INT_MAX in plain decimal digits.
bool parse_position(const std::string &text, int *value) {
  // Ten digits are enough for INT_MAX and keep v far from overflowing a long long; the exact limit
  // is tested after the loop.
  if (text.empty() || text.size() > 10) return false;
  long long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 2147483647LL) return false;
  *value = static_cast<int>(v);
  return true;
}

// Allocated with malloc because the record's release uses free. Returns null when memory runs out.
char *copy_text(const std::string &text) {
  char *p = static_cast<char *>(std::malloc(text.size() + 1));
  if (p != nullptr) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// A null callback drops the text. The pointer handed over is valid only during the call, so a
// callback that keeps the text must copy it.
void deliver(gmmsig_message_fn fn, void *user, const std::string &text) {
  if (fn != nullptr) fn(user, text.c_str());
}

// The words of a file's text as the format's reader walks them: level 0 the set, 1 a class, 2 a
// subclass; the rest of the line after a title tag is no word.
struct Scanner {
  // A reference, not a copy: the text must outlive the scanner and stay unchanged while it is in
  // use.
  const std::string &text;
  std::size_t at = 0;

  bool next(std::string *word) {
    while (at < text.size() && is_space(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) return false;
    const std::size_t start = at;
    while (at < text.size() && !is_space(static_cast<unsigned char>(text[at]))) ++at;
    word->assign(text, start, at - start);
    return true;
  }
  // Stops on the line feed, which next() then skips as white space. Without this, a title
  // containing "class:" would shift the level.
  void skip_line() {
    while (at < text.size() && text[at] != '\n') ++at;
  }
};

// The record's words after the marker, or a reason it is not well formed.
struct Found {
  std::vector<int> positions;
  std::vector<std::string> descriptions;
  std::string problem;  // empty: well formed
};

// Consumes words from the caller's scanner and stops at the first bad one, with the reason in
// problem. For "4=near%20infrared", eq is 1, the position is 4 and the description "near
// infrared"; a bare "2" gives an empty description.
Found parse_record(Scanner *scan, int nbands) {
  Found f;
  std::string word;
  if (!scan->next(&word)) {
    f.problem = "no band count after \"fitted-bands\"";
    return f;
  }
  int count = 0;
  if (!parse_position(word, &count) || count != nbands) {
    f.problem = "a count of \"" + word + "\" bands for a set of " + std::to_string(nbands);
    return f;
  }
  for (int i = 0; i < count; ++i) {
    if (!scan->next(&word)) {
      f.problem = "the record ends after " + std::to_string(i) + " of its " +
                  std::to_string(count) + " bands";
      return f;
    }
    const std::size_t eq = word.find('=');
    int position = 0;
    std::string description;
    // With no '=' eq is npos, and substr(0, npos) is the whole word, so both forms take this path.
    if (!parse_position(word.substr(0, eq), &position)) {
      f.problem = "band " + std::to_string(i + 1) + " is \"" + word + "\", not a band number";
      return f;
    }
    if (eq != std::string::npos && !decode(word.substr(eq + 1), &description)) {
      f.problem = "band " + std::to_string(i + 1) + " has a bad %-escape: \"" + word + "\"";
      return f;
    }
    f.positions.push_back(position);
    f.descriptions.push_back(description);
  }
  return f;
}

// Expects an empty r, since old pointers would be overwritten, and two vectors of equal, non-zero
// length. On failure r is emptied again.
int fill(GmmsigBandRecord *r, const std::vector<int> &positions,
         const std::vector<std::string> &descriptions) {
  const int n = static_cast<int>(positions.size());
  r->positions = static_cast<int *>(std::malloc(sizeof(int) * n));
  // calloc makes every entry null, so a release after a partial copy frees the finished texts and
  // passes null, which free ignores, for the rest.
  r->descriptions = static_cast<char **>(std::calloc(n, sizeof(char *)));
  if (r->positions == nullptr || r->descriptions == nullptr) {
    r->nbands = n;
    gmmsig_band_record_release(r);
    return GMMSIG_OUT_OF_MEMORY;
  }
  // Set before the copying starts, because release uses nbands to know how many descriptions to
  // free.
  r->nbands = n;
  for (int i = 0; i < n; ++i) {
    r->positions[i] = positions[i];
    r->descriptions[i] = copy_text(descriptions[i]);
    if (r->descriptions[i] == nullptr) {
      gmmsig_band_record_release(r);
      return GMMSIG_OUT_OF_MEMORY;
    }
  }
  return GMMSIG_OK;
}

std::string quoted(const char *text) { return std::string("\"") + text + "\""; }

}  // namespace

extern "C" {

void gmmsig_band_record_init(GmmsigBandRecord *r) {
  if (r == nullptr) return;
  r->nbands = 0;
  r->positions = nullptr;
  r->descriptions = nullptr;
}

void gmmsig_band_record_release(GmmsigBandRecord *r) {
  if (r == nullptr) return;
  if (r->descriptions != nullptr)
    for (int i = 0; i < r->nbands; ++i) std::free(r->descriptions[i]);
  // The texts go before the array that holds them; the final init clears the pointers, so a second
  // release does nothing.
  std::free(r->descriptions);
  std::free(r->positions);
  gmmsig_band_record_init(r);
}

int gmmsig_band_record_set(GmmsigBandRecord *r, int nbands, const int *positions,
                           const char *const *descriptions) {
  if (r == nullptr) return GMMSIG_REJECTED;
  // The old contents go before the arguments are copied, so positions and descriptions must not
  // point into r itself.
  gmmsig_band_record_release(r);
  if (nbands < 1 || positions == nullptr) return GMMSIG_REJECTED;
  for (int i = 0; i < nbands; ++i)
    if (positions[i] < 1) return GMMSIG_REJECTED;
  try {
    std::vector<int> p(positions, positions + nbands);
    std::vector<std::string> d(nbands);
    if (descriptions != nullptr)
      for (int i = 0; i < nbands; ++i)
        if (descriptions[i] != nullptr) d[i] = descriptions[i];
    return fill(r, p, d);
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
}

int gmmsig_band_record_write(FILE *fd, const GmmsigBandRecord *r) {
  if (fd == nullptr || r == nullptr || r->nbands < 1 || r->positions == nullptr)
    return GMMSIG_REJECTED;
  if (std::ferror(fd)) return GMMSIG_IO_ERROR;
  std::string line;
  try {
    // The line is completed in memory before anything is written, so running out of memory leaves
    // the stream untouched. Positions 3 and 4 with only the second described give "fitted-bands 2
    // 3 4=near%20infrared".
    line = std::string(kMarker) + " " + std::to_string(r->nbands);
    for (int i = 0; i < r->nbands; ++i) {
      line += " " + std::to_string(r->positions[i]);
      const char *d = r->descriptions != nullptr ? r->descriptions[i] : nullptr;
      if (d != nullptr && *d != '\0') line += "=" + encode(d);
    }
    line += "\n";
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  const bool written = std::fwrite(line.data(), 1, line.size(), fd) == line.size();
  // The flush matters: a buffered write can seem to succeed and fail only when the data leaves the
  // buffer.
  return written && std::fflush(fd) == 0 && !std::ferror(fd) ? GMMSIG_OK : GMMSIG_IO_ERROR;
}

int gmmsig_band_record_read(FILE *fd, int nbands, GmmsigBandRecord *r, gmmsig_message_fn fn,
                            void *user) {
  if (fd == nullptr || r == nullptr) return GMMSIG_REJECTED;
  gmmsig_band_record_release(r);
  try {
    std::string text;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, fd)) > 0) text.append(buffer, got);
    if (std::ferror(fd)) return GMMSIG_IO_ERROR;

    Scanner scan{text};
    std::string word;
    int level = 0;
    bool have = false;
    Found last;
    while (scan.next(&word)) {
      if (level == 0) {
        if (word == "title:") {
          scan.skip_line();
        } else if (word == "class:") {
          level = 1;
          have = false;  // a record counts only after the last class
        } else if (word == kMarker) {
          // A later record at set level replaces an earlier one even when it is malformed; there
          // is no falling back to the earlier, well-formed one.
          last = parse_record(&scan, nbands);
          have = true;
        }
      } else if (level == 1) {
        // Within a class only its title and the two level changes matter; the marker is not looked
        // for here or inside a subclass.
        if (word == "classtitle:") scan.skip_line();
        if (word == "subclass:") level = 2;
        if (word == "endclass:") level = 0;
      } else if (word == "endsubclass:") {
        level = 1;
      }
    }
    if (!have) return GMMSIG_OK;
    if (!last.problem.empty()) {
      // A malformed record is no error to the caller: the status is GMMSIG_OK and r stays empty,
      // so only the callback tells this from a set without a record.
      deliver(fn, user, "band record ignored: " + last.problem + "\n");
      return GMMSIG_OK;
    }
    return fill(r, last.positions, last.descriptions);
  } catch (const std::bad_alloc &) {
    gmmsig_band_record_release(r);
    return GMMSIG_OUT_OF_MEMORY;
  }
}

// Walks the bands in the set's order and stops at the first conflict, by which time earlier
// entries of bands may already be written. A record of bands 3 and 4 against a three-band source
// stops at 4.
int gmmsig_band_record_match(const GmmsigBandRecord *r, int source_nbands,
                             const char *const *source_descriptions, const char *source_name,
                             const char *set_name, int *bands, gmmsig_message_fn fn, void *user) {
  if (r == nullptr || bands == nullptr || r->nbands < 1 || r->positions == nullptr ||
      source_nbands < 0)
    return GMMSIG_REJECTED;
  const char *source = source_name != nullptr ? source_name : "the source";
  const char *set = set_name != nullptr ? set_name : "the signature set";
  try {
    for (int i = 0; i < r->nbands; ++i) {
      const int p = r->positions[i];
      // Must precede the lookup below: positions count from 1, so p - 1 is a valid index only once
      // p is known not to exceed source_nbands.
      if (p > source_nbands) {
        deliver(fn, user,
                std::string(set) + " was fitted on band " + std::to_string(p) + " of its source; " +
                    source + " has " + std::to_string(source_nbands) + " bands");
        return GMMSIG_BANDS_CONTRADICT;
      }
      const char *want = r->descriptions != nullptr ? r->descriptions[i] : nullptr;
      const char *have = source_descriptions != nullptr ? source_descriptions[p - 1] : nullptr;
      // A description missing on either side cannot contradict. Where both exist the comparison is
      // exact, so "Red" and "red" conflict.
      if (want != nullptr && *want != '\0' && have != nullptr && *have != '\0' &&
          std::strcmp(want, have) != 0) {
        deliver(fn, user,
                std::string(source) + " band " + std::to_string(p) + " is " + quoted(have) +
                    ", but " + set + " was fitted on band " + std::to_string(p) + " " +
                    quoted(want));
        return GMMSIG_BANDS_CONTRADICT;
      }
      bands[i] = p;
    }
  } catch (const std::bad_alloc &) {
    return GMMSIG_OUT_OF_MEMORY;
  }
  return GMMSIG_OK;
}

}  // extern "C"
