/*
 * Gives Windows sessions exactly one proxy store, the per-user internet settings, so the lookup
 * never returns an error.
 */
#include "runtime/system_proxy/system_proxy.hpp"

namespace vardel::runtime {

using platform::ProxyStore;

const BackupFileForm kThisBackupFileForm = BackupFileForm::windows;

std::expected<std::vector<ProxyStore>, std::string> proxy_stores_for_session() {
  return std::vector<ProxyStore>{ProxyStore::internet_settings};
}

}  // namespace vardel::runtime
