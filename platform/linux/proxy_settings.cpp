// The desktop's proxy settings through GIO GSettings (schema org.gnome.system.proxy).
#include "platform/proxy_settings.hpp"

#include <gio/gio.h>

#include <array>
#include <utility>

namespace vardel::platform {

namespace {

constexpr const char* proxy_schema_id = "org.gnome.system.proxy";
constexpr std::array<const char*, 2> proxy_children = {"http", "https"};

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

struct SchemaKeyUnref {
  void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
};
using SchemaKeyPtr = std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref>;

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
    if (!lookup_schema(id.c_str())) {
      return std::unexpected("GSettings schema " + id + " is not installed");
    }
  }
  return {};
}

VariantPtr to_variant(const ProxyValue& value) {
  GVariant* variant = std::visit(
      [](const auto& v) -> GVariant* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint32_t>) {
          return g_variant_new_uint32(v);  // numbers go through number_for_key
        } else if constexpr (std::is_same_v<T, std::string>) {
          return g_variant_new_string(v.c_str());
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

}  // namespace

class ProxySettingsStore::Impl {
 public:
  SettingsPtr root;
  SettingsPtr http;
  SettingsPtr https;

  // Writes reach a remote backend (dconf) only when flushed.
  ~Impl() {
    if (root) g_settings_sync();
  }

  // Splits "http.port" into the child's settings object and the key "port".
  std::pair<GSettings*, std::string> locate(std::string_view name) const {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return {root.get(), std::string(name)};
    std::string_view child = name.substr(0, dot);
    std::string key(name.substr(dot + 1));
    if (child == "http") return {http.get(), key};
    if (child == "https") return {https.get(), key};
    return {nullptr, key};
  }

  SchemaKeyPtr schema_key(GSettings* settings, const std::string& key) const {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    if (schema == nullptr) return nullptr;
    SchemaPtr owned(schema);
    if (!g_settings_schema_has_key(schema, key.c_str())) return nullptr;
    return SchemaKeyPtr(g_settings_schema_get_key(schema, key.c_str()));
  }
};

namespace {
std::expected<void, std::string> open_schemas(ProxySettingsStore::Impl& impl) {
  if (auto installed = check_schemas_installed(); !installed) return installed;
  impl.root.reset(g_settings_new(proxy_schema_id));
  impl.http.reset(g_settings_get_child(impl.root.get(), "http"));
  impl.https.reset(g_settings_get_child(impl.root.get(), "https"));
  if (!impl.root || !impl.http || !impl.https) {
    return std::unexpected(std::string("cannot open GSettings schema ") + proxy_schema_id);
  }
  return {};
}
}  // namespace

bool proxy_settings_supported() { return check_schemas_installed().has_value(); }

std::expected<ProxySettingsStore, std::string> ProxySettingsStore::open_for_reading() {
  auto impl = std::make_unique<Impl>();
  if (auto opened = open_schemas(*impl); !opened) return std::unexpected(opened.error());
  return ProxySettingsStore(std::move(impl));
}

std::expected<ProxySettingsStore, std::string> ProxySettingsStore::open_for_writing() {
  // GSettings has no separate write access; writability is checked per key.
  return open_for_reading();
}

ProxySettingsStore::ProxySettingsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProxySettingsStore::ProxySettingsStore(ProxySettingsStore&&) noexcept = default;
ProxySettingsStore& ProxySettingsStore::operator=(ProxySettingsStore&&) noexcept = default;
ProxySettingsStore::~ProxySettingsStore() = default;

std::optional<ProxyValue> ProxySettingsStore::read(std::string_view name, ProxyValueKind kind) const {
  auto [settings, key] = impl_->locate(name);
  if (settings == nullptr || !impl_->schema_key(settings, key)) return std::nullopt;
  VariantPtr value(g_settings_get_value(settings, key.c_str()));
  if (!value) return std::nullopt;
  switch (kind) {
    case ProxyValueKind::number:
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
        gint32 number = g_variant_get_int32(value.get());
        if (number < 0) return std::nullopt;
        return ProxyValue(static_cast<std::uint32_t>(number));
      }
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
        return ProxyValue(static_cast<std::uint32_t>(g_variant_get_uint32(value.get())));
      }
      return std::nullopt;
    case ProxyValueKind::text:
      if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
      return ProxyValue(std::string(g_variant_get_string(value.get(), nullptr)));
    case ProxyValueKind::text_list: {
      if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
      std::vector<std::string> items;
      gsize count = 0;
      const gchar** strings = g_variant_get_strv(value.get(), &count);
      for (gsize i = 0; i < count; ++i) items.emplace_back(strings[i]);
      g_free(strings);
      return ProxyValue(std::move(items));
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> ProxySettingsStore::write(std::string_view name, const ProxyValue& value) {
  auto [settings, key] = impl_->locate(name);
  SchemaKeyPtr schema_key = settings != nullptr ? impl_->schema_key(settings, key) : nullptr;
  if (!schema_key) return std::unexpected("no such key " + std::string(name));
  const GVariantType* type = g_settings_schema_key_get_value_type(schema_key.get());
  VariantPtr variant = std::holds_alternative<std::uint32_t>(value)
                           ? number_for_key(std::get<std::uint32_t>(value), type)
                           : to_variant(value);
  if (!variant || !g_variant_is_of_type(variant.get(), type)) {
    return std::unexpected("value has the wrong type for " + std::string(name));
  }
  if (!g_settings_schema_key_range_check(schema_key.get(), variant.get())) {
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

std::expected<void, std::string> ProxySettingsStore::remove(std::string_view name) {
  auto [settings, key] = impl_->locate(name);
  if (settings == nullptr || !impl_->schema_key(settings, key)) {
    return std::unexpected("no such key " + std::string(name));
  }
  if (!g_settings_is_writable(settings, key.c_str())) {
    return std::unexpected("key " + std::string(name) + " is not writable");
  }
  g_settings_reset(settings, key.c_str());
  return {};
}

void ProxySettingsStore::notify_changed() { g_settings_sync(); }

}  // namespace vardel::platform
