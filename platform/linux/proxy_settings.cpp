// The Linux proxy-settings stores: GSettings and KDE Plasma's kioslaverc.
#include "platform/proxy_settings.hpp"

#include <cstdlib>
#include <utility>

#include "common/ascii_case.hpp"
#include "platform/linux/proxy_store_backend.hpp"

namespace vardel::platform {

namespace {

// There is no default label, so a compiler can warn here when a new store is not handled.
std::expected<std::unique_ptr<linux_proxy::ProxyStoreBackend>, std::string> open_backend(ProxyStore store) {
  switch (store) {
    case ProxyStore::gsettings: return linux_proxy::open_gsettings();
    case ProxyStore::kioslaverc: return linux_proxy::open_kioslaverc();
    case ProxyStore::internet_settings: break;
  }
  return std::unexpected(std::string("not a Linux settings store"));
}

}  // namespace

// Defined here alone, so users of ProxySettingsStore never deal with the backend types.
class ProxySettingsStore::Impl {
 public:
  std::unique_ptr<linux_proxy::ProxyStoreBackend> backend;
};

// Nothing means that the store can be used; a text is the reason why it cannot.
std::optional<std::string> proxy_store_unavailable(ProxyStore store) {
  switch (store) {
    case ProxyStore::gsettings: return linux_proxy::gsettings_unavailable();
    case ProxyStore::kioslaverc: return linux_proxy::kioslaverc_unavailable();
    case ProxyStore::internet_settings: break;
  }
  return std::string("not a Linux settings store");
}

bool desktop_is_kde() {
  // A colon-separated list of names, the most specific first ("KDE" for Plasma).
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktops == nullptr) return false;
  std::string_view list(desktops);
  std::size_t start = 0;
  // For "X-Custom:kde" the first round compares "X-Custom", the second starts at 9 and matches
  // "kde", as case is ignored.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (common::equals_ignoring_ascii_case(list.substr(start, end - start), "KDE")) return true;
    start = end + 1;
  }
  return false;
}

// Skips the check that open_for_writing makes, so kioslaverc can still be read where its folder is
// not writable.
std::expected<ProxySettingsStore, std::string> ProxySettingsStore::open_for_reading(ProxyStore store) {
  auto backend = open_backend(store);
  if (!backend) return std::unexpected(backend.error());
  auto impl = std::make_unique<Impl>();
  impl->backend = std::move(*backend);
  return ProxySettingsStore(std::move(impl));
}

// The check holds for the moment of opening only; a later write can still fail and reports that
// itself.
std::expected<ProxySettingsStore, std::string> ProxySettingsStore::open_for_writing(ProxyStore store) {
  if (auto unavailable = proxy_store_unavailable(store)) return std::unexpected(std::move(*unavailable));
  return open_for_reading(store);
}

ProxySettingsStore::ProxySettingsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A store that was moved from has no Impl, and the calls below use it without a check: such a
// store may only be assigned to or destroyed.
ProxySettingsStore::ProxySettingsStore(ProxySettingsStore&&) noexcept = default;
ProxySettingsStore& ProxySettingsStore::operator=(ProxySettingsStore&&) noexcept = default;
ProxySettingsStore::~ProxySettingsStore() = default;

// An error means that the read failed, an empty optional that the key is not set. kioslaverc
// refuses kinds other than text.
std::expected<std::optional<ProxyValue>, std::string> ProxySettingsStore::read(std::string_view name,
                                                                               ProxyValueKind kind) const {
  return impl_->backend->read(name, kind);
}

std::expected<void, std::string> ProxySettingsStore::write(std::string_view name, const ProxyValue& value) {
  return impl_->backend->write(name, value);
}

std::expected<void, std::string> ProxySettingsStore::remove(std::string_view name) {
  return impl_->backend->remove(name);
}

std::expected<std::optional<std::string>, std::string> ProxySettingsStore::read_verbatim(std::string_view name) const {
  return impl_->backend->read_verbatim(name);
}

// kioslaverc accepts only a flagged entry line of this same name, the form its read_verbatim
// gives.
std::expected<void, std::string> ProxySettingsStore::write_verbatim(std::string_view name, std::string_view entry) {
  return impl_->backend->write_verbatim(name, entry);
}

// kioslaverc's writes and removals announce nothing themselves, so this call belongs after the
// last change.
void ProxySettingsStore::notify_changed() { impl_->backend->notify_changed(); }

}  // namespace vardel::platform
