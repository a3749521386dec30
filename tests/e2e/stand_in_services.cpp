/*
 * Serves fake tray-watcher and notification services on the session bus from a dedicated GLib
 * thread, and provides a client that inspects and clicks tray menus over a bus connection of its
 * own. Incoming D-Bus calls reach on_call and on_property on the service thread, which share item_
 * and notifications_ with the test thread under lock_; item and notifications hand back copies.
 * The constructor blocks until the service thread has claimed its names or reported a failure, so
 * a constructed object is already reachable. TrayClient works through synchronous calls and mostly
 * turns a failed call into an empty or false result, while failing to connect throws.
 */
#include "tests/e2e/stand_in_services.hpp"

#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace vardel::e2e {

namespace {

// GDBus checks incoming calls against these signatures before dispatching them, which is why
// on_call can unpack its parameters without testing their types. A new method or property needs an
// entry here as well as a branch in the handlers.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The order of the Notify arguments matters to on_call, which fetches them by index: 0 is the
// application name, 3 the summary and 4 the body.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Opens a private connection that the caller owns and must close and unref. The message-bus flag
// makes GIO perform the Hello handshake, without which the bus would assign no unique name and
// route no calls.
GDBusConnection* connection_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error != nullptr ? error->message : "cannot connect";
    g_clear_error(&error);
    throw std::runtime_error(text);
  }
  return bus;
}

// Looks up the address and connects anew instead of using GIO's shared session connection, so
// services and clients in one process are separate peers and closing one leaves the others open.
GDBusConnection* session_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    std::string text = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    throw std::runtime_error(text);
  }
  // Copied first so that the GLib string is already freed if connection_to throws.
  std::string named{address};
  g_free(address);
  return connection_to(named);
}

// True only when this connection became the primary owner. A failed call, or a name that another
// connection already holds, gives false.
bool own_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // primary owner
}

bool export_object(GDBusConnection* bus, const char* xml, const char* path, const GDBusInterfaceVTable* table,
                   gpointer data) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (node == nullptr) return false;
  // Method calls will be dispatched in the main context that is thread-default at this moment, so
  // this has to run on the service thread after run has pushed context_. The registration takes
  // its own reference to the interface description, which lets the node be released right after.
  const guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], table, data, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  return id != 0;
}

}  // namespace

StandInServices::StandInServices(bool with_watcher) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, with_watcher] { run(with_watcher); });
  // ready_ and failure_ are written by the service thread under ready_lock_. The lock is dropped
  // during each 10 ms sleep so that run can get in to publish its result; the wait gives up after
  // 20 seconds.
  std::unique_lock hold{ready_lock_};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready_ && std::chrono::steady_clock::now() < deadline) {
    hold.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    hold.lock();
  }
  // The destructor does not run for an object whose constructor throws, and destroying a joinable
  // std::thread terminates the process, so the thread is joined here before the exception leaves.
  if (!ready_ || !failure_.empty()) {
    const std::string why = ready_ ? failure_ : "the stand-in services did not start";
    hold.unlock();
    g_main_loop_quit(loop_);
    thread_.join();
    throw std::runtime_error(why);
  }
}

StandInServices::~StandInServices() {
  // The quit is queued as a source on context_ and therefore runs inside the loop. A direct
  // g_main_loop_quit could arrive after run has set ready_ but before it enters g_main_loop_run,
  // and would then be lost, leaving the join below waiting forever.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Body of the service thread: connect, export, claim names, report the outcome, then serve until
// the loop quits. Connection errors are caught and passed on through failure_, because an
// exception escaping a thread terminates the process.
void StandInServices::run(bool with_watcher) {
  g_main_context_push_thread_default(context_);
  GDBusConnection* bus = nullptr;
  std::string failure;
  try {
    bus = session_connection();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  static const GDBusInterfaceVTable table{&StandInServices::on_call, &StandInServices::on_property, nullptr, {}};
  if (bus != nullptr) {
    // Each object is exported before its name is requested, so a client that sees the name appear
    // can call the object at once.
    if (!export_object(bus, kNotificationsXml, "/org/freedesktop/Notifications", &table, this) ||
        !own_name(bus, "org.freedesktop.Notifications")) {
      failure = "cannot serve org.freedesktop.Notifications";
    } else if (with_watcher && (!export_object(bus, kWatcherXml, "/StatusNotifierWatcher", &table, this) ||
                                !own_name(bus, "org.kde.StatusNotifierWatcher"))) {
      failure = "cannot serve org.kde.StatusNotifierWatcher";
    }
  }
  {
    std::lock_guard hold{ready_lock_};
    failure_ = failure;
    ready_ = true;
  }
  // After a failure the loop is skipped and control falls through to the cleanup. Closing the
  // connection also makes the bus release any name already claimed.
  if (failure.empty()) g_main_loop_run(loop_);
  if (bus != nullptr) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(context_);
}

// Handles both interfaces, since they are registered with the same table, and therefore branches
// on the interface name first. Each path must answer the invocation, or the caller would wait
// until its timeout; a null value sends an empty reply.
void StandInServices::on_call(GDBusConnection* bus, const char* sender, const char*, const char* interface,
                              const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                              gpointer data) {
  auto* self = static_cast<StandInServices*>(data);
  const std::string name{method};
  if (std::string{interface} == "org.kde.StatusNotifierWatcher") {
    if (name == "RegisterStatusNotifierItem") {
      // The & in the format borrows the string from parameters, so it is copied into item before
      // being kept. From sender ":1.42", the argument "/tray/one" gives service ":1.42" and path
      // "/tray/one", announced as ":1.42/tray/one"; the argument "org.example.App" gives
      // "org.example.App/StatusNotifierItem".
      const char* argument = nullptr;
      g_variant_get(parameters, "(&s)", &argument);
      // An item names its object path (and is then its sender's) or a bus name.
      RegisteredItem item{sender, argument[0] == '/' ? argument : "/StatusNotifierItem"};
      if (argument[0] != '/') item.service = argument;
      {
        std::lock_guard hold{self->lock_};
        // Only the latest registration is kept; a second item replaces the first.
        self->item_ = item;
      }
      const std::string announced = item.service + item.path;
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", announced.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 1, "u", &replaces);
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    guint32 id = 0;
    {
      // Appending and taking the size under one lock ties the id to the position in the list: the
      // first notification gets 1, the second 2. A replacing notification is appended like a new
      // one.
      std::lock_guard hold{self->lock_};
      self->notifications_.push_back({app, summary, body});
      id = static_cast<guint32>(self->notifications_.size());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    const char* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "vardel tests", "1", "1.2"));
  } else {
    // CloseNotification ends up here: it gets an empty reply, and neither the recorded list nor
    // any signal is touched.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* StandInServices::on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                       GError**, gpointer data) {
  auto* self = static_cast<StandInServices*>(data);
  const std::string name{property};
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // GDBus asks only for declared properties, so what remains here is
  // RegisteredStatusNotifierItems. The builder is given its type up front because an empty array
  // could not infer one; the result holds no entry or one.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard hold{self->lock_};
  if (self->item_) g_variant_builder_add(&items, "s", (self->item_->service + self->item_->path).c_str());
  return g_variant_builder_end(&items);
}

// Empty until an item has registered. Returning a copy lets the caller use it while the service
// thread goes on changing item_.
std::optional<RegisteredItem> StandInServices::item() const {
  std::lock_guard hold{lock_};
  return item_;
}

std::vector<Notification> StandInServices::notifications() const {
  std::lock_guard hold{lock_};
  return notifications_;
}

TrayClient::TrayClient() : bus_(session_connection()) {}

TrayClient::TrayClient(const std::string& bus_address) : bus_(connection_to(bus_address)) {}

TrayClient::~TrayClient() {
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

// Any failure, including a missing service or no answer within 5 seconds, yields an empty string,
// so callers cannot tell it from a property that is really empty.
std::string TrayClient::item_property(const RegisteredItem& item, const std::string& name) const {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Object paths are accepted beside strings because Menu may be sent as one, and menu_path
  // depends on it. The text is copied before the variant that owns it is released.
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// Auto-start is off so that asking does not make the bus launch a watcher. With none running the
// call fails and the list is empty.
std::vector<RegisteredItem> TrayClient::registered_items() const {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::vector<RegisteredItem> items;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) {
      const std::string entry{text};
      // Bus names contain no slash, so the first one starts the path: ":1.42/tray/one" splits into
      // ":1.42" and "/tray/one". An entry without a slash is a bare name and gets the conventional
      // path.
      const auto slash = entry.find('/');
      if (slash == std::string::npos) {
        items.push_back({entry, "/StatusNotifierItem"});
      } else {
        items.push_back({entry.substr(0, slash), entry.substr(slash)});
      }
    }
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return items;
}

bool TrayClient::host_registered() const {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// The bus itself answers this, so the named service need not respond. False also covers a failed
// call.
bool TrayClient::name_has_owner(const std::string& name) const {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Gives nullopt when the bus reports an error, for instance because nobody owns the name.
std::optional<pid_t> TrayClient::owner_pid(const std::string& service) const {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", service.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

std::string TrayClient::menu_path(const RegisteredItem& item) const { return item_property(item, "Menu"); }

namespace {

// Walks the menu depth first and flattens it, each parent ahead of its children. A root 0 holding
// 1, separator 2 and submenu 3 with child 4 yields 1, 3, 4. A property that is absent or has
// another type leaves the MenuEntry default in place.
void collect(GVariant* node, std::vector<MenuEntry>& entries) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  MenuEntry entry;
  entry.id = id;
  const char* text = nullptr;
  bool separator = false;
  if (g_variant_lookup(properties, "type", "&s", &text)) separator = std::string{text} == "separator";
  if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
  if (g_variant_lookup(properties, "toggle-type", "&s", &text)) entry.toggle_type = text;
  gint32 state = 0;
  if (g_variant_lookup(properties, "toggle-state", "i", &state)) entry.toggle_state = state;
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
  // The root, id 0, is only a container and is not listed, but its children are still visited
  // below.
  if (id != 0 && !separator) entries.push_back(entry);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    collect(child, entries);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

std::vector<MenuEntry> TrayClient::layout(const RegisteredItem& item) const {
  const auto path = menu_path(item);
  if (path.empty()) return {};
  const char* none[] = {nullptr};
  // Starts at the root 0 with depth -1, meaning all levels, and an empty name list, meaning all
  // properties. The reply holds a revision number first and the root node second, hence child 1
  // below.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (reply == nullptr) return {};
  GVariant* root = g_variant_get_child_value(reply, 1);
  std::vector<MenuEntry> entries;
  collect(root, entries);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// Reads the menu afresh, so the id belongs to the current layout. The label must match exactly and
// the first match wins; the enabled flag is not consulted. True means the item answered the event,
// not that the action's effects are finished, and a failed call gives false too.
bool TrayClient::click(const RegisteredItem& item, const std::string& label) const {
  for (const auto& entry : layout(item)) {
    if (entry.label != label) continue;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item.service.c_str(), menu_path(item).c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace vardel::e2e
