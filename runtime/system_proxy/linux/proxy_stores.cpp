/*
 * Picks the proxy stores that the current Linux desktop session needs, in the order they are to be
 * written.
 */
#include "runtime/system_proxy/system_proxy.hpp"

namespace vardel::runtime {

using platform::ProxyStore;

// With this form, save_backup completes an existing backup file instead of returning at once.
const BackupFileForm kThisBackupFileForm = BackupFileForm::linux;

// Under KDE a missing kioslaverc store fails the call, while missing GSettings is just left out;
// elsewhere GSettings is required. A successful result holds at least one store.
std::expected<std::vector<ProxyStore>, std::string> proxy_stores_for_session() {
  auto gnome_unavailable = platform::proxy_store_unavailable(ProxyStore::gsettings);
  std::vector<ProxyStore> stores;
  if (platform::desktop_is_kde()) {
    if (auto kde_unavailable = platform::proxy_store_unavailable(ProxyStore::kioslaverc)) {
      return std::unexpected("KDE's proxy settings cannot be changed: " + *kde_unavailable);
    }
    // Plasma reads kioslaverc; GTK programs in the same session read GSettings.
    if (!gnome_unavailable) stores.push_back(ProxyStore::gsettings);
    stores.push_back(ProxyStore::kioslaverc);
    return stores;
  }
  if (gnome_unavailable) return std::unexpected(std::move(*gnome_unavailable));
  stores.push_back(ProxyStore::gsettings);
  return stores;
}

}  // namespace vardel::runtime
