#include "shell/session/linux/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <string>
#include <optional>

#include "shell/page/app_info.hpp"
#include "shell/session/linux/tray_host.hpp"

namespace vardel::shell::session {

namespace {

constexpr std::array<store::ConnectionMode, 3> kModes{store::ConnectionMode::proxy, store::ConnectionMode::system,
                                                      store::ConnectionMode::tunnel};

template <typename Handler>
void on_activate(GtkWidget* item, const char* signal, Handler* handler) {
  g_signal_connect_swapped(item, signal, G_CALLBACK(+[](Handler* call) { (*call)(); }), handler);
}

// libayatana starts two asynchronous steps when an indicator is made: opening its own
// bus connection, and watching the StatusNotifierWatcher's name. When the name's answer
// comes first, it asks for the watcher over the connection it does not have yet, and
// the item is never registered (GLib's critical about g_dbus_proxy_new is all that
// shows; on a busy machine at login, about one start in thirty). So the tray looks a
// few times in its first 20 s, and makes the indicator anew while a watcher is there
// and the item is not registered with it.
constexpr guint kRegistrationLookSeconds = 3;
constexpr int kRegistrationLooks = 7;

bool registered_with_a_watcher(AppIndicator* indicator) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected != FALSE;
}

}  // namespace

struct Tray::Widgets {
  TrayActions actions;
  AppIndicator* indicator = nullptr;  // owned
  GtkWidget* menu = nullptr;          // owned (sunk)
  GtkWidget* show = nullptr;
  GtkWidget* connect = nullptr;
  std::array<GtkWidget*, 3> modes{};
  GtkWidget* start_at_login = nullptr;
  GtkWidget* reconnect_at_start = nullptr;
  std::optional<TrayModel> shown;
  bool updating = false;  // set while the program itself changes checks and radios
  guint registration_look = 0;
  int looks_left = kRegistrationLooks;
  int remade = 0;
  int unregistered_looks = 0;

  void make_indicator() {
    // The first indicator has the application's id. One made anew takes an id of its
    // own: the one before may still hold its bus object, which is named after the id.
    std::string id{page::kApplicationId};
    if (remade > 0) id += "." + std::to_string(remade);
    indicator = app_indicator_new(id.c_str(), shown ? shown->icon.c_str() : "network-offline",
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, shown ? shown->title.c_str() : "Vardel");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }
  void drop_indicator() {
    if (indicator == nullptr) return;
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    indicator = nullptr;
  }
  // True while there is reason to look again.
  // An indicator still unregistered at two looks in a row is stuck, not slow.
  bool look_at_registration() {
    if (registered_with_a_watcher(indicator)) return false;
    if (!status_notifier_host_registered()) {
      unregistered_looks = 0;
    } else if (++unregistered_looks == 2) {
      unregistered_looks = 0;
      drop_indicator();
      ++remade;
      make_indicator();
    }
    return --looks_left > 0;
  }

  // The handlers; each item's signal points at one of them.
  std::function<void()> toggle = [this] { actions.toggle_window(); };
  std::function<void()> connect_clicked = [this] {
    if (!shown) return;
    switch (connect_item(*shown)) {
      case ConnectItem::connect: actions.connect(); break;
      case ConnectItem::disconnect: actions.disconnect(); break;
      case ConnectItem::insensitive: break;
    }
  };
  std::array<std::function<void()>, 3> mode_toggled{mode_handler(0), mode_handler(1), mode_handler(2)};
  std::function<void()> login_toggled = [this] {
    if (!updating) actions.set_start_at_login(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(start_at_login)));
  };
  std::function<void()> reconnect_toggled = [this] {
    if (!updating) {
      actions.set_reconnect_at_start(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(reconnect_at_start)));
    }
  };
  std::function<void()> quit = [this] { actions.quit(); };

  std::function<void()> mode_handler(std::size_t index) {
    return [this, index] {
      if (updating || !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(modes[index]))) return;
      actions.set_connection_mode(kModes[index]);
    };
  }

  GtkWidget* append(GtkWidget* item) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }
  void separator() { append(gtk_separator_menu_item_new()); }
};

Tray::Tray(TrayActions actions) : widgets_(std::make_unique<Widgets>()) {
  auto& w = *widgets_;
  w.actions = std::move(actions);
  w.menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  w.show = w.append(gtk_menu_item_new_with_label("Show Vardel"));
  on_activate(w.show, "activate", &w.toggle);
  w.separator();
  w.connect = w.append(gtk_menu_item_new_with_label("Connect"));
  on_activate(w.connect, "activate", &w.connect_clicked);
  w.separator();
  GSList* group = nullptr;
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    w.modes[i] = w.append(gtk_radio_menu_item_new_with_label(group, mode_label(kModes[i]).c_str()));
    group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(w.modes[i]));
    on_activate(w.modes[i], "toggled", &w.mode_toggled[i]);
  }
  w.separator();
  w.start_at_login = w.append(gtk_check_menu_item_new_with_label("Start at login"));
  on_activate(w.start_at_login, "toggled", &w.login_toggled);
  w.reconnect_at_start = w.append(gtk_check_menu_item_new_with_label("Reconnect at start"));
  on_activate(w.reconnect_at_start, "toggled", &w.reconnect_toggled);
  w.separator();
  on_activate(w.append(gtk_menu_item_new_with_label("Quit")), "activate", &w.quit);
  gtk_widget_show_all(w.menu);

  w.make_indicator();
  w.registration_look = g_timeout_add_seconds(
      kRegistrationLookSeconds,
      [](gpointer data) -> gboolean {
        auto* widgets = static_cast<Widgets*>(data);
        if (widgets->look_at_registration()) return G_SOURCE_CONTINUE;
        widgets->registration_look = 0;
        return G_SOURCE_REMOVE;
      },
      &w);
}

Tray::~Tray() {
  auto& w = *widgets_;
  if (w.registration_look != 0) g_source_remove(w.registration_look);
  w.drop_indicator();
  if (w.menu != nullptr) {
    gtk_widget_destroy(w.menu);
    g_object_unref(w.menu);
  }
}

void Tray::show(const TrayModel& model) {
  auto& w = *widgets_;
  if (w.shown == model) return;
  w.updating = true;
  if (!w.shown || w.shown->icon != model.icon || w.shown->title != model.title) {
    app_indicator_set_icon_full(w.indicator, model.icon.c_str(), model.title.c_str());
    app_indicator_set_title(w.indicator, model.title.c_str());
  }
  gtk_menu_item_set_label(GTK_MENU_ITEM(w.show), model.show_label.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(w.connect), model.connect_label.c_str());
  gtk_widget_set_sensitive(w.connect, model.connect_command.empty() ? FALSE : TRUE);
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    if (kModes[i] == model.mode) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.modes[i]), TRUE);
    gtk_widget_set_sensitive(w.modes[i], model.modes_sensitive ? TRUE : FALSE);
  }
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.start_at_login), model.start_at_login ? TRUE : FALSE);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.reconnect_at_start), model.reconnect_at_start ? TRUE : FALSE);
  w.updating = false;
  w.shown = model;
}

}  // namespace vardel::shell::session
