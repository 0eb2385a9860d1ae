// How the readers of text and their callers (the priors table, the programs) show user text in
// their messages, so that a message stays one safe line whatever the input holds.
#ifndef GMMSIG_TEXTIO_MESSAGES_H
#define GMMSIG_TEXTIO_MESSAGES_H

#include <cstddef>  // std::size_t
#include <string>
#include <string_view>
#include <vector>

namespace gmmsig {

// The text in single quotes, at most 40 bytes (then "..."), every byte that is not printable
// ASCII (and the quote) as \xHH: control characters, a byte order mark or a stray byte of
// another encoding are shown, never passed on invisibly.
std::string quoted_text(std::string_view text);

// "'a', 'b', 'c'": at most `limit` names quoted as above, then ", and N more".
std::string quoted_list(const std::vector<std::string> &names, std::size_t limit = 30);

}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_MESSAGES_H
