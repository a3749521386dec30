#pragma once
// The order in which profiles are listed: by name, lower-cased with full Unicode case
// mapping and compared as UTF-8 bytes; equal keys keep their stored order.
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace vardel::runtime {

// Full Unicode lower-casing of UTF-8 text (U+0130 becomes "i" + U+0307, a capital sigma
// at the end of a word becomes the final sigma). Invalid bytes are kept as they are.
std::string unicode_lowercase(std::string_view text);

void sort_for_display(std::vector<store::ClientProfile>& profiles);

}  // namespace vardel::runtime
