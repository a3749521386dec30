// The desktop's proxy settings through GIO GSettings (schema org.gnome.system.proxy).
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/glib_handle.hpp"
#include "platform/linux/proxy_store_backend.hpp"

namespace vardel::platform::linux_proxy {

namespace {

constexpr const char* proxy_schema_id = "org.gnome.system.proxy";
constexpr std::array<const char*, 4> proxy_children = {"http", "https", "ftp", "socks"};
// The keys that must be writable for the switch to mean anything.
constexpr std::array<const char*, 5> switched_keys = {"mode", "http.host", "http.port", "https.host", "https.port"};

using SettingsPtr = glib::ObjectPtr<GSettings>;
using BackendPtr = glib::ObjectPtr<GSettingsBackend>;
using ConnectionPtr = glib::ObjectPtr<GDBusConnection>;
using glib::ErrorPtr;
using glib::VariantPtr;
using SchemaPtr = glib::Handle<GSettingsSchema, g_settings_schema_unref>;
using SchemaKeyPtr = glib::Handle<GSettingsSchemaKey, g_settings_schema_key_unref>;

SchemaPtr lookup_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  return SchemaPtr(g_settings_schema_source_lookup(source, id, TRUE));
}

// g_settings_new aborts the process on a missing schema, so every schema is looked up first.
std::expected<void, std::string> check_schemas_installed() {
  if (!lookup_schema(proxy_schema_id)) {
    return std::unexpected(std::string("GSettings schema ") + proxy_schema_id + " is not installed");
  }
  for (const char* child : proxy_children) {
    std::string id = std::string(proxy_schema_id) + "." + child;
    if (!lookup_schema(id.c_str())) return std::unexpected("GSettings schema " + id + " is not installed");
  }
  return {};
}

// Whether other programs see what is written through the default backend.
std::optional<std::string> backend_unshared() {
  BackendPtr backend(g_settings_backend_get_default());
  if (!backend) return std::string("GSettings has no settings backend");
  const std::string type = G_OBJECT_TYPE_NAME(backend.get());
  const char* chosen = std::getenv("GSETTINGS_BACKEND");
  if (type == "GNullSettingsBackend") return std::string("GSettings has no backend that keeps values");
  if (type == "GMemorySettingsBackend") {
    // Chosen on purpose it is what was asked for; as GIO's fallback it means that the
    // dconf backend is missing and no other program would see the switch.
    if (chosen != nullptr && std::strcmp(chosen, "memory") == 0) return std::nullopt;
    return std::string("GSettings keeps its values in memory only (the dconf backend is not installed), so no "
                       "other program would see the proxy");
  }
  if (type == "DConfSettingsBackend") {
    // dconf writes through its service on the session bus; without the bus every write is lost.
    GError* raw_error = nullptr;
    ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!bus) {
      return "the dconf settings backend needs a D-Bus session bus, and none is reachable: " +
             std::string(error ? error->message : "unknown error");
    }
  }
  return std::nullopt;
}

VariantPtr to_variant(const ProxyValue& value) {
  GVariant* variant = std::visit(
      [](const auto& v) -> GVariant* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint32_t>) {
          return g_variant_new_uint32(v);  // numbers go through number_for_key
        } else if constexpr (std::is_same_v<T, std::string>) {
          return g_variant_new_string(v.c_str());
        } else if constexpr (std::is_same_v<T, bool>) {
          return g_variant_new_boolean(v ? TRUE : FALSE);
        } else {
          std::vector<const gchar*> items;
          for (const auto& item : v) items.push_back(item.c_str());
          return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
        }
      },
      value);
  return VariantPtr(g_variant_ref_sink(variant));
}

// Converts a number to the key's own integer type; nothing when it does not fit.
VariantPtr number_for_key(std::uint32_t number, const GVariantType* type) {
  if (g_variant_type_equal(type, G_VARIANT_TYPE_INT32)) {
    if (number > static_cast<std::uint32_t>(G_MAXINT32)) return nullptr;
    return VariantPtr(g_variant_ref_sink(g_variant_new_int32(static_cast<gint32>(number))));
  }
  if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT32)) {
    return VariantPtr(g_variant_ref_sink(g_variant_new_uint32(number)));
  }
  return nullptr;
}

std::optional<ProxyValue> from_variant(GVariant* value, ProxyValueKind kind) {
  switch (kind) {
    case ProxyValueKind::number:
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        gint32 number = g_variant_get_int32(value);
        if (number < 0) return std::nullopt;
        return ProxyValue(static_cast<std::uint32_t>(number));
      }
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        return ProxyValue(static_cast<std::uint32_t>(g_variant_get_uint32(value)));
      }
      return std::nullopt;
    case ProxyValueKind::text:
      if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
      return ProxyValue(std::string(g_variant_get_string(value, nullptr)));
    case ProxyValueKind::text_list: {
      if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
      std::vector<std::string> items;
      gsize count = 0;
      glib::Handle<const gchar*, g_free> strings{g_variant_get_strv(value, &count)};
      for (gsize i = 0; i < count; ++i) items.emplace_back(strings.get()[i]);
      return ProxyValue(std::move(items));
    }
    case ProxyValueKind::flag:
      if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
      return ProxyValue(g_variant_get_boolean(value) != FALSE);
  }
  return std::nullopt;
}

// GIO ties a settings object, and GLib's keyfile backend, to the thread-default main
// context of the thread that makes them: a settings object tells its changes there, and
// the keyfile backend rereads its file there whenever the file changes on disk. The
// store is called on worker threads, which have no context of their own; without one of
// the store's, both would go to the main context, where the window's main loop rereads
// the file after each write and frees the backend's key file while the worker may still
// be writing to it (the keyfile backend keeps no lock). So each store makes its settings
// on a main context of its own, entered only by the thread that calls the store, and
// for the keyfile backend on an instance of its own made on that context; GIO's default
// instance, which the toolkit may share, is left to the main thread.
class GSettingsStore final : public ProxyStoreBackend {
 public:
  GSettingsStore() : context_(g_main_context_new()) {}

  ~GSettingsStore() override {
    glib::ThreadDefaultContext scope(context_.get());
    // Writes reach a remote backend (dconf) only when flushed.
    if (root_) g_settings_sync();
    for (auto& child : children_) child.reset();
    root_.reset();
    backend_.reset();
    // A change told by another thread (dconf's) waits on the context, holding its
    // settings object: dispatched here, it lets go of it.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

  // Opens the schema and its children on the backend, within the store's context.
  bool open(BackendPtr shared) {
    glib::ThreadDefaultContext scope(context_.get());
    backend_ = own_backend(std::move(shared));
    SchemaPtr schema = lookup_schema(proxy_schema_id);
    if (!backend_ || !schema) return false;
    root_.reset(g_settings_new_full(schema.get(), backend_.get(), nullptr));
    if (!root_) return false;
    for (std::size_t i = 0; i < proxy_children.size(); ++i) {
      children_[i].reset(g_settings_get_child(root_.get(), proxy_children[i]));
      if (!children_[i]) return false;
    }
    return true;
  }

  bool writable(std::string_view name) const {
    glib::ThreadDefaultContext scope(context_.get());
    auto [settings, key] = locate(name);
    return settings != nullptr && g_settings_is_writable(settings, key.c_str());
  }

  std::expected<std::optional<ProxyValue>, std::string> read(std::string_view name,
                                                             ProxyValueKind kind) const override {
    glib::ThreadDefaultContext scope(context_.get());
    auto [settings, key] = locate(name);
    if (settings == nullptr || !schema_key(settings, key)) return std::optional<ProxyValue>();
    // The user's own value only: a key at its default has none.
    VariantPtr value(g_settings_get_user_value(settings, key.c_str()));
    if (!value) return std::optional<ProxyValue>();
    return from_variant(value.get(), kind);
  }

  std::expected<void, std::string> write(std::string_view name, const ProxyValue& value) override {
    glib::ThreadDefaultContext scope(context_.get());
    auto [settings, key] = locate(name);
    SchemaKeyPtr key_info = settings != nullptr ? schema_key(settings, key) : nullptr;
    if (!key_info) return std::unexpected("no such key " + std::string(name));
    const GVariantType* type = g_settings_schema_key_get_value_type(key_info.get());
    VariantPtr variant = std::holds_alternative<std::uint32_t>(value)
                             ? number_for_key(std::get<std::uint32_t>(value), type)
                             : to_variant(value);
    if (!variant || !g_variant_is_of_type(variant.get(), type)) {
      return std::unexpected("value has the wrong type for " + std::string(name));
    }
    if (!g_settings_schema_key_range_check(key_info.get(), variant.get())) {
      return std::unexpected("value out of range for " + std::string(name));
    }
    if (!g_settings_is_writable(settings, key.c_str())) {
      return std::unexpected("key " + std::string(name) + " is not writable");
    }
    if (!g_settings_set_value(settings, key.c_str(), variant.get())) {
      return std::unexpected("the settings backend refused " + std::string(name));
    }
    return {};
  }

  std::expected<void, std::string> remove(std::string_view name) override {
    glib::ThreadDefaultContext scope(context_.get());
    auto [settings, key] = locate(name);
    if (settings == nullptr || !schema_key(settings, key)) return std::unexpected("no such key " + std::string(name));
    if (!g_settings_is_writable(settings, key.c_str())) {
      return std::unexpected("key " + std::string(name) + " is not writable");
    }
    g_settings_reset(settings, key.c_str());
    return {};
  }

  void notify_changed() override {
    glib::ThreadDefaultContext scope(context_.get());
    g_settings_sync();
  }

 private:
  // The keyfile backend's state is a copy of its file, reread on its context: the store
  // gets an instance of its own, made as GIO makes its default. The others are shared:
  // the memory backend's values live in that one instance, and dconf's engine locks.
  static BackendPtr own_backend(BackendPtr shared) {
    if (!shared || std::strcmp(G_OBJECT_TYPE_NAME(shared.get()), "GKeyfileSettingsBackend") != 0) return shared;
    return BackendPtr(G_SETTINGS_BACKEND(g_object_new(G_OBJECT_TYPE(shared.get()), nullptr)));
  }

  // Splits "http.port" into the child's settings object and the key "port".
  std::pair<GSettings*, std::string> locate(std::string_view name) const {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return {root_.get(), std::string(name)};
    std::string_view child = name.substr(0, dot);
    std::string key(name.substr(dot + 1));
    for (std::size_t i = 0; i < proxy_children.size(); ++i) {
      if (child == proxy_children[i]) return {children_[i].get(), key};
    }
    return {nullptr, key};
  }

  static SchemaKeyPtr schema_key(GSettings* settings, const std::string& key) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    if (schema == nullptr) return nullptr;
    SchemaPtr owned(schema);
    if (!g_settings_schema_has_key(schema, key.c_str())) return nullptr;
    return SchemaKeyPtr(g_settings_schema_get_key(schema, key.c_str()));
  }

  glib::MainContextPtr context_;
  BackendPtr backend_;
  SettingsPtr root_;
  std::array<SettingsPtr, proxy_children.size()> children_;
};

std::expected<std::unique_ptr<GSettingsStore>, std::string> open_store() {
  if (auto installed = check_schemas_installed(); !installed) return std::unexpected(installed.error());
  // GIO's default is made (once, for the whole process) outside the store's context.
  BackendPtr shared(g_settings_backend_get_default());
  auto store = std::make_unique<GSettingsStore>();
  if (!store->open(std::move(shared))) {
    return std::unexpected(std::string("cannot open GSettings schema ") + proxy_schema_id);
  }
  return store;
}

}  // namespace

std::optional<std::string> gsettings_unavailable() {
  if (auto installed = check_schemas_installed(); !installed) return installed.error();
  if (auto unshared = backend_unshared()) return unshared;
  auto store = open_store();
  if (!store) return store.error();
  for (const char* name : switched_keys) {
    if (!(*store)->writable(name)) return "key " + std::string(name) + " is not writable";
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<ProxyStoreBackend>, std::string> open_gsettings() {
  auto store = open_store();
  if (!store) return std::unexpected(store.error());
  return std::unique_ptr<ProxyStoreBackend>(std::move(*store));
}

}  // namespace vardel::platform::linux_proxy
