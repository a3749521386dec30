/*
 * Declares the serving flags and leaves it to the parser to refuse --stdio together with --serve,
 * and --port or --open without --serve.
 */
#include "shell/start_options.hpp"

namespace vardel::shell {

// Parsing writes into options, which must therefore outlive it; the returned pointers belong to
// cli.
ServeFlags add_serve_options(CLI::App& cli, ServeOptions& options) {
  auto* stdio = cli.add_flag("--stdio", options.stdio,
                             "Serve the commands on standard input and output, one JSON request per line, without a window");
  auto* serve = cli.add_flag("--serve", options.serve,
                             "Serve the page and the commands on 127.0.0.1 for a browser, without a window")
                    ->excludes(stdio);
  cli.add_option("--port", options.port, "The port to serve on (with --serve); the system picks one without it")
      ->needs(serve);
  cli.add_flag("--open", options.open_browser, "Open the page in the default browser (with --serve)")->needs(serve);
  return {stdio, serve};
}

}  // namespace vardel::shell
