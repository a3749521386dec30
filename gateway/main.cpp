/*
 * Reads the --config path from the command line and runs the gateway with it, whose result becomes
 * the exit code. Help exits with 0, a bad command line with 2, and a path that cannot be converted
 * with 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "gateway/command_line.hpp"
#include "gateway/gateway.hpp"
#include "gateway/utf8_path.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Run an authenticated Vardel SOCKS share", "vardel-gateway"};
  std::string config_path;
  app.add_option("--config", config_path, "Path of the share's configuration file")->required();
  auto arguments = vardel::gateway::utf8_arguments(argc, argv);
  std::vector<char*> pointers;
  // These pointers lead into the strings of arguments, which must stay unchanged until parsing is
  // over.
  for (auto& argument : arguments) pointers.push_back(argument.data());
  try {
    // CallForHelp derives from ParseError, so its handler has to come first.
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << app.help() << "vardel-gateway: error: " << error.what() << std::endl;
    return 2;
  }
  auto path = vardel::gateway::path_from_utf8(config_path);
  if (!path) {
    std::cerr << "vardel-gateway: " << path.error() << std::endl;
    return 1;
  }
  return vardel::gateway::run_gateway_from_config(*path);
}
