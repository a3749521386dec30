/*
 * Provides fixed sample records and path texts, where only the id and name given by the caller
 * vary.
 */
#include "tests/store/test_support.hpp"

namespace vardel::store::testing {

namespace fs = std::filesystem;

std::string native(const fs::path& path) {
  // make_preferred changes a path in place, hence the copy.
  fs::path copy = path;
  copy.make_preferred();
  return copy.string();
}

ClientProfile sample_profile(std::string id, std::string name) {
  ClientProfile p;
  p.id = std::move(id);
  p.helper_peer_id = "desk";
  p.name = std::move(name);
  p.broker_base_url = "https://broker.example";
  p.client_token = "token";
  p.verify_tls = true;
  // Loading turns ports of 0 into these same numbers; being non-zero, they come back as saved.
  p.http_port = 28167;
  p.socks_port = 21167;
  p.http_timeout_seconds = 30;
  p.flush_delay_seconds = 0.05;
  p.idle_repoll_ctl_seconds = 1.0;
  p.idle_repoll_data_seconds = 0.5;
  return p;
}

SharedProxy sample_share(std::string id) {
  return SharedProxy{std::move(id), "Office", ShareProtocol::socks, "127.0.0.1", 1080, "user", "secret"};
}

}  // namespace vardel::store::testing
