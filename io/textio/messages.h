// Private to textio: how the reader and the list parsers show user text in their messages.
#ifndef GMMSIG_TEXTIO_MESSAGES_H
#define GMMSIG_TEXTIO_MESSAGES_H

#include <cstddef>  // std::size_t
#include <string>
#include <string_view>
#include <vector>

namespace gmmsig {
namespace textio_detail {

// The text in single quotes, at most 40 bytes, bytes that are not printable ASCII (and the quote)
// as \xHH, so a message stays one safe line whatever the input holds.
std::string quoted(std::string_view text);

// "'a', 'b', 'c'": at most `limit` names quoted as above, then ", and N more".
std::string list_names(const std::vector<std::string> &names, std::size_t limit = 30);

}  // namespace textio_detail
}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_MESSAGES_H
