#pragma once
// Work handed from any thread to the GTK main loop.
#include <functional>

namespace vardel::shell::host {

// Runs `work` once on the default main context; the closure is owned until it ran.
void on_main_loop(std::function<void()> work);

}  // namespace vardel::shell::host
