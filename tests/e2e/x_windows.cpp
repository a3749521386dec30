/*
 * Opens a new Xlib connection for each call, walks the root window's viewable children, and either
 * reports their titles and class hints or sends one of them a close request. Both entry points
 * share the same listing and the same title lookup. Nothing outlives a call except the X error
 * handler, which belongs to the whole process and is set again with each connection.
 */
#include "tests/e2e/x_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace vardel::e2e {

namespace {

using Connection = std::unique_ptr<Display, int (*)(Display*)>;

// A window may be destroyed between the listing and the questions about it; Xlib's
// default handler would end this process on the BadWindow that follows. The calls
// below then simply fail, and the window is passed over.
int ignore_error(Display*, XErrorEvent*) { return 0; }

Connection open_display(const std::string& display) {
  XSetErrorHandler(ignore_error);
  // The unique_ptr skips its deleter for a null pointer, so a failed open throws without
  // XCloseDisplay being called.
  Connection connection{XOpenDisplay(display.c_str()), XCloseDisplay};
  if (!connection) throw std::runtime_error("cannot open display " + display);
  return connection;
}

// The root's children that are mapped and viewable now.
std::vector<Window> viewable_windows(Display* x) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> viewable;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return viewable;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
      viewable.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return viewable;
}

std::optional<std::string> title_of(Display* x, Window window) {
  char* name = nullptr;
  if (XFetchName(x, window, &name) == 0 || name == nullptr) return std::nullopt;
  std::string title = name;
  XFree(name);
  return title;
}

}  // namespace

std::vector<ShownWindow> shown_windows(const std::string& display) {
  Connection connection = open_display(display);
  Display* x = connection.get();
  std::vector<ShownWindow> shown;
  for (Window each : viewable_windows(x)) {
    ShownWindow window;
    XClassHint hint{};
    if (XGetClassHint(x, each, &hint) != 0) {
      window.instance = hint.res_name != nullptr ? hint.res_name : "";
      window.klass = hint.res_class != nullptr ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    window.title = title_of(x, each).value_or("");
    shown.push_back(window);
  }
  return shown;
}

bool ask_to_close(const std::string& display, const std::string& title) {
  Connection connection = open_display(display);
  Display* x = connection.get();
  for (Window each : viewable_windows(x)) {
    // An unnamed window gives nullopt, which differs from any string, so an empty `title` does not
    // pick one.
    if (title_of(x, each) != title) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = each;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    // Format 32 means the payload is read as longs, hence data.l for the atom and the time.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // A nonzero result means the event could be encoded for sending, not that the window has
    // closed; a caller has to watch for that itself.
    const bool sent = XSendEvent(x, each, False, NoEventMask, &event) != 0;
    XFlush(x);
    if (sent) return true;
  }
  return false;
}

}  // namespace vardel::e2e
