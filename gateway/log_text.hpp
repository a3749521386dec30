#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vardel::gateway {

// Texts that clients choose, made fit for one line of the UTF-8 log.

// At most this many bytes of a presented user name reach the log.
inline constexpr std::size_t logged_name_limit = 256;
// Follows a user name that was cut.
inline constexpr std::string_view logged_name_cut_mark = "\xE2\x80\xA6[cut]";

// UTF-8 text with its control characters (U+0000 to U+001F and U+007F to U+009F)
// escaped as \n, \r, \t or \xNN; a byte that is not part of valid UTF-8 is escaped
// as \xNN. Nothing is cut. For a domain name, an error text and the like.
std::string loggable_utf8(std::string_view utf8);

// A user name escaped as loggable_utf8 does, then cut between two characters (an
// escape counts as one) so that at most logged_name_limit bytes remain, and marked
// with logged_name_cut_mark.
std::string loggable_user_name(std::string_view utf8);

// Bytes read as ISO-8859-1 (one character per byte), control characters escaped
// as above, written as UTF-8. Nothing is cut.
std::string loggable_latin1(std::string_view bytes);

}  // namespace vardel::gateway
