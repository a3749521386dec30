/*
 * Fills complete client profile and shared proxy records from a few arguments, so that a test can
 * change just the fields it examines.
 */
#include "tests/support/records.hpp"

namespace vardel::test_support {

store::ClientProfile sample_profile(std::string id, std::string name) {
  store::ClientProfile p;
  p.id = std::move(id);
  p.helper_peer_id = "desk";
  p.name = std::move(name);
  p.broker_base_url = "https://broker.example";
  p.client_token = "token";
  p.verify_tls = true;
  p.http_port = 28167;
  p.socks_port = 21167;
  p.http_timeout_seconds = 30;
  p.flush_delay_seconds = 0.05;
  p.idle_repoll_ctl_seconds = 1.0;
  p.idle_repoll_data_seconds = 0.5;
  return p;
}

store::SharedProxy sample_share(std::string id, store::ShareProtocol protocol, std::uint16_t port) {
  store::SharedProxy share;
  // Has to come before the move below, which leaves id unspecified: for "a" the name is "Office
  // a".
  share.name = "Office " + id;
  share.id = std::move(id);
  share.protocol = protocol;
  share.listen_host = "127.0.0.1";
  share.listen_port = port;
  share.username = "alice";
  share.password = "s3cret pass";
  return share;
}

}  // namespace vardel::test_support
