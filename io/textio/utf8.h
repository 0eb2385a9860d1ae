// Text that must be valid UTF-8 (JSON, XML side files, category names): one rule for names that
// arrive in an unknown encoding, such as the fields of a shapefile without a .cpg file, which are
// often Latin-1. Nothing here prints or exits.
#ifndef GMMSIG_TEXTIO_UTF8_H
#define GMMSIG_TEXTIO_UTF8_H

#include <cstddef>  // std::size_t
#include <string>
#include <string_view>

namespace gmmsig {

// Whether text is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// text as valid UTF-8: valid UTF-8 sequences are kept as they are, and every other byte is taken
// as a Latin-1 character and written as its UTF-8 form (0xE9 becomes "é", two bytes). So text
// that is UTF-8 already does not change, and a Latin-1 name becomes the same name in UTF-8.
std::string utf8_text(std::string_view text);

// At most max_chars characters of UTF-8 text (counted as code points; bytes of an invalid
// sequence count one each), the last three replaced by "..." when it is cut; never cuts a
// character in two. For names shown in columns of a printed table.
std::string shortened_text(std::string_view text, std::size_t max_chars);

}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_UTF8_H
