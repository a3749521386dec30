/*
 * Boxes the closure on the heap for a one-shot GLib source, whose destroy notify deletes it
 * whether or not it ran.
 */
#include "shell/gtk/main_loop.hpp"

#include <glib.h>

namespace vardel::shell::gtk {

void on_main_loop(MainLoopWork work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<MainLoopWork*>(data))();
        return G_SOURCE_REMOVE;
      },
      new MainLoopWork(std::move(work)), [](gpointer data) { delete static_cast<MainLoopWork*>(data); });
}

}  // namespace vardel::shell::gtk
