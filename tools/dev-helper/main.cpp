// vardel-dev-helper: a development stand-in for the helper agent. It opens the
// HTTP and SOCKS5 proxy ports named in helper.json and carries their traffic
// straight to the destination, without any broker; with VARDEL_DEV_HELPER_VIA_BROKER=1
// it carries it through the broker of broker_base_url, an HTTP CONNECT proxy.
#include <string>

#include <CLI/CLI.hpp>

#include "common/environment_flag.hpp"
#include "platform/environment.hpp"

#include "tools/dev-helper/event_log.hpp"
#include "tools/dev-helper/helper_config.hpp"
#include "tools/dev-helper/helper_run.hpp"

int main(int argc, char** argv) {
  CLI::App app{
      "vardel-dev-helper: development stand-in for the Vardel helper agent.\n"
      "It carries traffic directly, without a broker: it is NOT the broker helper.\n"
      "With VARDEL_DEV_HELPER_VIA_BROKER=1 it carries every connection through\n"
      "the host and port of broker_base_url instead, used as an HTTP CONNECT proxy.\n"
      "It reads helper.json, opens an HTTP proxy port and a SOCKS5 port on the\n"
      "listen host, writes its pid file and listen state, and connects every\n"
      "request straight to its destination.",
      "vardel-dev-helper"};
  std::string config_path;
  std::string mode;
  app.add_option("--config", config_path, "path of helper.json")->required();
  app.add_option("--mode", mode, "accepted for launcher compatibility (\"helper\"); ignored");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }

  const auto config = vardel::dev_helper::load_helper_config(config_path);
  if (!config) {
    vardel::dev_helper::log_error("dev-helper: cannot use config: {}", config.error());
    return 1;
  }
  const bool via_broker = vardel::common::environment_flag_on(
      vardel::platform::environment_variable(std::string(vardel::dev_helper::kViaBrokerVariable)));
  const auto route = vardel::dev_helper::choose_upstream_route(*config, via_broker);
  if (!route) {
    vardel::dev_helper::log_error("dev-helper: cannot use config: {}", route.error());
    return 1;
  }
  return vardel::dev_helper::run_helper(*config, *route);
}
