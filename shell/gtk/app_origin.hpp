#pragma once
// The one origin the page lives at, and what belongs to it.
#include <optional>
#include <string>
#include <string_view>

namespace vardel::shell::gtk {

inline constexpr std::string_view kPageScheme = "vardel";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "vardel://app";
inline constexpr std::string_view kPageStartUri = "vardel://app/index.html";

// True for vardel://app/... exactly: no port, no user information.
bool is_page_uri(std::string_view uri);

// The embedded file that a page URI names ("vardel://app/" and "vardel://app"
// name "index.html"; query and fragment are ignored); none for other URIs.
std::optional<std::string> page_file_for(std::string_view uri);

}  // namespace vardel::shell::gtk
