/*
 * Opens an X display through GDK, cuts the wanted area down to the root window, copies those
 * pixels and writes them as a PNG. Smart pointers release the display and the picture on the error
 * paths too.
 */
#include "tests/e2e/display_picture.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <gtk/gtk.h>

namespace vardel::e2e {

namespace {

struct DisplayCloser {
  void operator()(GdkDisplay* display) const { gdk_display_close(display); }
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

void save_display_picture(const std::string& display, const Area& area, const std::filesystem::path& file) {
  // GDK heeds this only before it opens a display.
  gdk_set_allowed_backends("x11");
  std::unique_ptr<GdkDisplay, DisplayCloser> opened{gdk_display_open(display.c_str())};
  if (!opened) throw std::runtime_error("cannot open display " + display);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(opened.get()));
  const int x = std::clamp(area.x, 0, gdk_window_get_width(root));
  const int y = std::clamp(area.y, 0, gdk_window_get_height(root));
  // On a screen 1280 wide, x 1200 with width 200 leaves 80 columns; x 1280 leaves none and throws
  // below.
  const int width = std::min(area.width, gdk_window_get_width(root) - x);
  const int height = std::min(area.height, gdk_window_get_height(root) - y);
  if (width <= 0 || height <= 0) throw std::runtime_error("nothing of the area is on display " + display);
  std::unique_ptr<GdkPixbuf, ObjectUnref> picture{gdk_pixbuf_get_from_window(root, x, y, width, height)};
  if (!picture) throw std::runtime_error("cannot read the pixels of display " + display);
  std::filesystem::create_directories(file.parent_path());
  GError* error = nullptr;
  if (!gdk_pixbuf_save(picture.get(), file.c_str(), "png", &error, nullptr)) {
    // The message is copied before the error that owns it is freed.
    const std::string cause = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot write " + file.string() + ": " + cause);
  }
}

}  // namespace vardel::e2e
