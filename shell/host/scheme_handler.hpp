#pragma once
// Serves the embedded page at vardel://app/ to the web view.
#include <span>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/host/assets.hpp"

namespace vardel::shell::host {

// Sent with every file: only the page's own files may load; nothing remote.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'none'; object-src 'none'; worker-src 'none'; "
    "frame-src 'self'; base-uri 'none'; form-action 'none'";

// Registers the scheme as secure and CORS-enabled (module scripts load from it)
// and answers its requests from the table, which must outlive the context.
void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedAsset> assets);

}  // namespace vardel::shell::host
