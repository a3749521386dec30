#pragma once
// Work handed from any thread to the GTK main loop.
#include <functional>

namespace vardel::shell::gtk {

using MainLoopWork = std::move_only_function<void()>;

// Runs `work` once on the default main context; the closure is owned until it ran
// (and is dropped unrun if the main loop never gets to it).
void on_main_loop(MainLoopWork work);

}  // namespace vardel::shell::gtk
