#include "shell/gtk/main_window.hpp"

#include <string>

#include "shell/page/app_info.hpp"
#include "shell/gtk/app_origin.hpp"
#include "platform/environment.hpp"
#include "platform/linux/glib_handle.hpp"
#include "shell/gtk/rendering.hpp"
#include "shell/gtk/scheme_handler.hpp"

namespace vardel::shell::gtk {

namespace glib = platform::glib;

namespace {

struct Window {
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;
  bool handed_to_automation = false;
  std::function<void()> on_closed;
  std::function<bool()> close_hides;
};

// The window manager's close button: hidden instead of closed while a tray can bring it back.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (!window->close_hides || !window->close_hides()) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

// Only the page's own URIs may be shown; everything else, and every new window, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        g_message("refused navigation to %s", uri != nullptr ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page may write to the clipboard (its Copy buttons); every other permission is denied.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && uri != nullptr && is_page_uri(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean on_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->window != nullptr) gtk_widget_destroy(window->window);
  return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->handed_to_automation) return nullptr;
  window->handed_to_automation = true;
  return window->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const std::string name{page::kProductName};
  glib::Handle<WebKitApplicationInfo, webkit_application_info_unref> info{webkit_application_info_new()};
  webkit_application_info_set_name(info.get(), name.c_str());
  webkit_application_info_set_version(info.get(), 1, 0, 7);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// The page needs no network at all. Every http(s) and ws(s) request of the web
// view is sent to a proxy address that cannot be connected to, so not even a
// speculative connection (WebKit opens one when a link is activated, before
// the navigation is refused) reaches another host.
void wall_off_network(WebKitWebContext* context) {
  glib::Handle<WebKitNetworkProxySettings, webkit_network_proxy_settings_free> proxy{
      webkit_network_proxy_settings_new("http://127.0.0.1:0", nullptr)};
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy.get());
}

void disable_feature(WebKitSettings* settings, const char* identifier) {
  glib::Handle<WebKitFeatureList, webkit_feature_list_unref> features{webkit_settings_get_all_features()};
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
}

glib::ObjectPtr<WebKitSettings> page_settings(HardwareAcceleration acceleration) {
  auto settings = glib::adopt_object(webkit_settings_new());
  // A page this plain needs no GPU, and WebKit's GPU paths (DMA-BUF above all)
  // leave windows blank or garbled on some drivers and in virtual machines.
  if (acceleration == HardwareAcceleration::off) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  for (const char* feature : {"LinkPreconnect", "LinkDNSPrefetch", "LinkPreconnectEarlyHints", "LinkPrefetch"}) {
    disable_feature(settings.get(), feature);
  }
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  return settings;
}

}  // namespace

MainWindow open_main_window(const HostOptions& options, CommandService& commands, std::function<void()> on_closed) {
  // Lives until the window is destroyed; the handlers below point at it.
  auto* owned = new Window{};
  owned->on_closed = std::move(on_closed);
  owned->close_hides = options.close_hides;
  Window& window = *owned;
  auto context = glib::adopt_object(webkit_web_context_new_ephemeral());
  // One local page from the program's own assets: nothing worth caching for later pages.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context.get(), options.page);
  wall_off_network(context.get());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), owned);
  }

  auto content = glib::adopt_object(webkit_user_content_manager_new());
  auto settings =
      page_settings(hardware_acceleration_from(platform::environment_variable(kHardwareAccelerationVariable)));
  // The window holds the view; the floating reference is sunk when it is added.
  window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                             "user-content-manager", content.get(), "settings", settings.get(),
                                             "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                             nullptr));
  install_bridge(content.get(), window.view, commands);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window.view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(window.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(window.view, "close", G_CALLBACK(on_close), owned);

  window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title{page::kProductName};
  const std::string label{page::kWindowLabel};
  gtk_window_set_title(GTK_WINDOW(window.window), title.c_str());
  gtk_window_set_role(GTK_WINDOW(window.window), label.c_str());
  gtk_widget_set_name(window.window, label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window.window), page::kWindowWidth, page::kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = page::kWindowMinWidth;
  limits.min_height = page::kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
  g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete), owned);
  g_signal_connect(window.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* closed = static_cast<Window*>(data);
                     closed->window = nullptr;
                     closed->view = nullptr;
                     if (closed->on_closed) closed->on_closed();
                   }),
                   owned);
  // The automation session may still ask for the view while the window goes, so
  // the state is freed with the web context, the last object that refers to it.
  g_object_set_data_full(G_OBJECT(context.get()), "vardel-window", owned,
                         [](gpointer data) { delete static_cast<Window*>(data); });

  const std::string start{kPageStartUri};
  webkit_web_view_load_uri(window.view, start.c_str());
  gtk_widget_show_all(window.window);
  return {GTK_WINDOW(window.window), window.view};
}

void show_fatal_error_dialog(const std::string& message) {
  const std::string title{page::kProductName};
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace vardel::shell::gtk
