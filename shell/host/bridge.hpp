#pragma once
// The page's command bridge: window.vardelBridge.invoke(command, args).
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/commands.hpp"
#include "shell/worker_pool.hpp"

namespace vardel::shell::host {

// Runs one command call to completion; called on a worker thread.
using CommandRunner = std::function<CommandAnswer(const std::string& command, const nlohmann::json& args)>;

// Injects the bridge scripts into `content` and answers the calls of pages
// shown in `view` (which, like `workers`, must outlive the content manager's
// signal handler). Each accepted call runs as one job on `workers`, the
// program's pool; its answer settles the page's promise on the main thread.
// Calls from any origin other than the page's are refused before anything runs.
void install_bridge(WebKitUserContentManager* content, WebKitWebView* view, CommandRunner runner,
                    WorkerPool& workers);

}  // namespace vardel::shell::host
