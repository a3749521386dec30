#pragma once
// The content policy every transport serves the page with.
#include <string_view>

namespace vardel::shell::page {

// Sent with every file: only the page's own files may load; nothing remote.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'none'; object-src 'none'; worker-src 'none'; "
    "frame-src 'self'; base-uri 'none'; form-action 'none'";

}  // namespace vardel::shell::page
