#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "gateway/gateway.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Run an authenticated Vardel SOCKS share", "vardel-gateway"};
  std::string config_path;
  app.add_option("--config", config_path, "Path of the share's configuration file")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << app.help() << "vardel-gateway: error: " << error.what() << std::endl;
    return 2;
  }
  return vardel::gateway::run_gateway_from_config(config_path);
}
