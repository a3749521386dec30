#pragma once
// One Linux proxy-settings store behind ProxySettingsStore (see proxy_settings.hpp).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proxy_settings.hpp"

namespace vardel::platform::linux_proxy {

class ProxyStoreBackend {
 public:
  virtual ~ProxyStoreBackend() = default;
  virtual std::expected<std::optional<ProxyValue>, std::string> read(std::string_view name,
                                                                     ProxyValueKind kind) const = 0;
  virtual std::expected<void, std::string> write(std::string_view name, const ProxyValue& value) = 0;
  virtual std::expected<void, std::string> remove(std::string_view name) = 0;
  virtual void notify_changed() = 0;
  // Stores that read every value back as written keep no verbatim entries.
  virtual std::expected<std::optional<std::string>, std::string> read_verbatim(std::string_view) const {
    return std::optional<std::string>();
  }
  virtual std::expected<void, std::string> write_verbatim(std::string_view name, std::string_view) {
    return std::unexpected("no verbatim entry is kept for " + std::string(name));
  }
};

// GSettings, schema org.gnome.system.proxy and its children http, https, ftp, socks.
std::optional<std::string> gsettings_unavailable();
std::expected<std::unique_ptr<ProxyStoreBackend>, std::string> open_gsettings();

// KDE Plasma's kioslaverc, group [Proxy Settings], through kwriteconfig and kreadconfig.
std::optional<std::string> kioslaverc_unavailable();
std::expected<std::unique_ptr<ProxyStoreBackend>, std::string> open_kioslaverc();

}  // namespace vardel::platform::linux_proxy
