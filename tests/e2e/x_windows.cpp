#include "tests/e2e/x_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <stdexcept>

namespace vardel::e2e {

std::vector<ShownWindow> shown_windows(const std::string& display) {
  std::unique_ptr<Display, int (*)(Display*)> connection{XOpenDisplay(display.c_str()), XCloseDisplay};
  if (!connection) throw std::runtime_error("cannot open display " + display);
  Display* x = connection.get();
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<ShownWindow> shown;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return shown;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    ShownWindow window;
    XClassHint hint{};
    if (XGetClassHint(x, children[i], &hint) != 0) {
      window.instance = hint.res_name != nullptr ? hint.res_name : "";
      window.klass = hint.res_class != nullptr ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
      window.title = name;
      XFree(name);
    }
    shown.push_back(window);
  }
  if (children != nullptr) XFree(children);
  return shown;
}

bool ask_to_close(const std::string& display, const std::string& title) {
  std::unique_ptr<Display, int (*)(Display*)> connection{XOpenDisplay(display.c_str()), XCloseDisplay};
  if (!connection) throw std::runtime_error("cannot open display " + display);
  Display* x = connection.get();
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return false;
  bool sent = false;
  for (unsigned i = 0; i < count && !sent; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) == 0 || name == nullptr) continue;
    const bool match = title == name;
    XFree(name);
    if (!match) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = children[i];
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(x, children[i], False, NoEventMask, &event) != 0;
    XFlush(x);
  }
  if (children != nullptr) XFree(children);
  return sent;
}

}  // namespace vardel::e2e
