#pragma once
// The repair and check rules every writer of the records applies.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace vardel::store {

inline constexpr std::uint16_t kDefaultHttpPort = 28167;
inline constexpr std::uint16_t kDefaultSocksPort = 21167;

// Lower-case ASCII letters and digits with single hyphens between runs; may be empty.
std::string slugify(std::string_view text);

// True when the text is empty or made only of Unicode white space.
bool is_blank(std::string_view text);

// Fills in the helper peer id and the default ports, folds the default batch size to 0.
void normalize_profile(ClientProfile& profile);

// The first failed check's message, or nothing.
std::optional<std::string> validate_profile(const ClientProfile& profile);
std::optional<std::string> validate_share(const SharedProxy& share);

// Keeps the selection pointing at an existing profile (the first stored one otherwise).
void reconcile_selection(PersistedSettings& settings, std::span<const ClientProfile> profiles);

}  // namespace vardel::store
