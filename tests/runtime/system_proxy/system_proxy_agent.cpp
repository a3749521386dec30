// Runs one system-proxy operation in a process of its own, so that every call starts
// with a fresh GSettings backend that reads what earlier processes wrote.
//   system_proxy_agent supported
//   system_proxy_agent enable RUNTIME_DIR PORT
//   system_proxy_agent enable-and-wait RUNTIME_DIR PORT   (then blocks until killed)
//   system_proxy_agent restore RUNTIME_DIR
//   system_proxy_agent repair DATA_ROOT        (the start-up repair of a portable data root)
//   system_proxy_agent hold ANY...             (blocks until killed; plays a sidecar by its arguments)
// Prints "ok" or the error text on standard output; exit code 0 or 1.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "runtime/proxy_repair.hpp"
#include "runtime/system_proxy.hpp"
#include "store/storage.hpp"

namespace {
int report(const std::expected<void, std::string>& result) {
  std::cout << (result ? std::string("ok") : result.error()) << std::flush;
  return result ? 0 : 1;
}

std::uint16_t parse_port(std::string_view text) {
  std::uint16_t port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace vardel::runtime;
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "supported" && argc == 2) {
    std::cout << (system_proxy_supported() ? "true" : "false") << std::flush;
    return 0;
  }
  if (command == "enable" && argc == 4) return report(enable_system_proxy(argv[2], parse_port(argv[3])));
  if (command == "restore" && argc == 3) return report(restore_system_proxy(argv[2]));
  if (command == "repair" && argc == 3) {
    const auto paths = vardel::store::portable_paths(argv[2]);
    if (auto created = vardel::store::create_storage_directories(paths); !created) return report(created);
    static constexpr const char* kNames[] = {"nothing_to_repair", "helper_alive", "restored", "failed"};
    std::cout << kNames[static_cast<int>(repair_system_proxy(paths, std::nullopt))] << std::flush;
    return 0;
  }
  if (command == "hold") {
    std::cout << "holding\n" << std::flush;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  if (command == "enable-and-wait" && argc == 4) {
    int status = report(enable_system_proxy(argv[2], parse_port(argv[3])));
    std::cout << "\n" << std::flush;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return status;
  }
  std::cerr << "usage: system_proxy_agent supported | enable DIR PORT | enable-and-wait DIR PORT | restore DIR | repair ROOT | hold ...\n";
  return 2;
}
