/*
 * Queues links for the page and hands them over as soon as one of its own addresses has finished
 * loading. A new link and a finished load both end in the same delivery, which empties the queue.
 */
#include "shell/gtk/link_inbox.hpp"

#include "platform/linux/glib_handle.hpp"
#include "shell/gtk/app_origin.hpp"
#include "shell/page/bridge_protocol.hpp"

namespace vardel::shell::gtk {

namespace {

// The link travels as an argument of the call, never as script text. The event's
// name is the one the page world's bridge script listens for.
constexpr const char* kDispatchLink =
    "document.dispatchEvent(new CustomEvent('vardel-bridge:link', { detail: String(link) }));";

// Runs after the queue was cleared, so a failed delivery is logged and not tried again.
void on_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* failure = nullptr;
  // The function's answer is of no use; only a failure is worth a word.
  const auto answer = platform::glib::adopt_object(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &failure));
  platform::glib::ErrorPtr error{failure};
  if (error) g_warning("could not hand a link to the page: %s", error->message);
}

}  // namespace

LinkInbox::LinkInbox(WebKitWebView* view) : view_(view) {
  // GObject sets view_ to null when the view goes, which tells the destructor that there is no
  // handler left to disconnect.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

LinkInbox::~LinkInbox() {
  if (view_ == nullptr) return;
  g_signal_handler_disconnect(view_, handler_);
  g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

void LinkInbox::post(std::string link) {
  waiting_.push_back(std::move(link));
  if (page_up_) deliver_waiting();
}

void LinkInbox::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* inbox = static_cast<LinkInbox*>(data);
  // Links that arrive during a reload wait for its end, as the old document is on its way out.
  if (event == WEBKIT_LOAD_STARTED) inbox->page_up_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // A finished load of a foreign address keeps the links waiting.
  inbox->page_up_ = uri != nullptr && is_page_uri(uri);
  if (inbox->page_up_) inbox->deliver_waiting();
}

void LinkInbox::deliver_waiting() {
  if (view_ == nullptr) return;
  const std::string world{page::kBridgeWorld};
  for (const std::string& link : waiting_) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // The variant copies the string, so clearing the queue below is harmless while the calls still
    // run.
    g_variant_dict_insert(&arguments, "link", "s", link.c_str());
    webkit_web_view_call_async_javascript_function(view_, kDispatchLink, -1, g_variant_dict_end(&arguments),
                                                   world.c_str(), nullptr, nullptr, on_delivered, nullptr);
  }
  waiting_.clear();
}

}  // namespace vardel::shell::gtk
