#pragma once
// The page's command bridge: window.vardelBridge.invoke(command, args).
#include <webkit2/webkit2.h>

#include "shell/command_service.hpp"

namespace vardel::shell::gtk {

// Injects the bridge scripts into `content` and answers the calls of pages
// shown in `view` (which, like `commands`, must outlive the content manager's
// signal handler). Each accepted call runs as one job of `commands`; its answer
// settles the page's promise on the main thread.
// Calls from any origin other than the page's are refused before anything runs.
void install_bridge(WebKitUserContentManager* content, WebKitWebView* view, CommandService& commands);

}  // namespace vardel::shell::gtk
