#pragma once
// vardel:// links handed to the window by other starts. They wait here until the
// page has loaded, then go to the page as a DOM event in the bridge's world; the
// page's bridge script keeps them until the page takes them (window.vardelBridge.onLink).
// No command runs: the page opens its import dialog and the user decides.
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace vardel::shell::gtk {

class LinkInbox {
 public:
  explicit LinkInbox(WebKitWebView* view);
  LinkInbox(const LinkInbox&) = delete;
  LinkInbox& operator=(const LinkInbox&) = delete;
  ~LinkInbox();

  // Delivers the link now if the page is up, otherwise once it is.
  void post(std::string link);

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  void deliver_waiting();

  WebKitWebView* view_;  // cleared by GObject when the view goes
  gulong handler_ = 0;
  bool page_up_ = false;
  std::vector<std::string> waiting_;
};

}  // namespace vardel::shell::gtk
