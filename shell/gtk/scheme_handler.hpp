#pragma once
// Serves the embedded page at vardel://app/ to the web view.
#include <span>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/page/assets.hpp"
#include "shell/page/page_policy.hpp"

namespace vardel::shell::gtk {

// Registers the scheme as secure and CORS-enabled (module scripts load from it)
// and answers its requests from the table, which must outlive the context.
void register_page_scheme(WebKitWebContext* context, std::span<const page::EmbeddedAsset> assets);

}  // namespace vardel::shell::gtk
