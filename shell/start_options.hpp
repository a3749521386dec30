#pragma once
// The ways desktop-shell serves, as both programs (Linux and Windows) take them on the
// command line: --stdio, or --serve with --port N and --open; neither means the window.
#include <cstdint>

#include <CLI/CLI.hpp>

namespace vardel::shell {

struct ServeOptions {
  bool stdio = false;
  bool serve = false;
  std::uint16_t port = 0;  // 0: the system picks one
  bool open_browser = false;
};

// The flags the options' other flags name in excludes() and needs().
struct ServeFlags {
  CLI::Option* stdio;
  CLI::Option* serve;
};

ServeFlags add_serve_options(CLI::App& cli, ServeOptions& options);

}  // namespace vardel::shell
