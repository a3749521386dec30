#pragma once
// UTF-8 checks shared by the record files, the log readers and the readers of tool output.
#include <string>
#include <string_view>

namespace vardel::common {

// Length of the valid UTF-8 sequence at the start of bytes (non-empty), or, as a
// negative number, the length of the longest prefix that could still have begun one
// (at least 1).
int utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace vardel::common
