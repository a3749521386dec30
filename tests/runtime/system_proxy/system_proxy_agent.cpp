// Runs one system-proxy operation in a process of its own, so that every call starts
// with a fresh GSettings backend that reads what earlier processes wrote.
//   system_proxy_agent supported
//   system_proxy_agent enable RUNTIME_DIR PORT
//   system_proxy_agent enable-and-wait RUNTIME_DIR PORT   (then blocks until killed)
//   system_proxy_agent restore RUNTIME_DIR
//   system_proxy_agent repair DATA_ROOT        (the start-up repair of a portable data root)
//   system_proxy_agent hold ANY...             (blocks until killed; plays a sidecar by its arguments)
//   system_proxy_agent switch-beside-main-loop RUNTIME_DIR PORT ROUNDS
//       (switches on and back ROUNDS times on a second thread while the main thread runs
//       the default main context, as the window's toolkit does, and follows the schema's
//       changes through GIO's default settings backend)
// Prints "ok" or the error text on standard output; exit code 0 or 1.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/system_proxy/proxy_repair.hpp"
#include "runtime/system_proxy/system_proxy.hpp"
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

// Reads every key the schema reports as changed, as a program that follows the desktop's
// proxy settings does.
void read_changed_key(GSettings* settings, const char* key, gpointer) {
  if (GVariant* value = g_settings_get_value(settings, key)) g_variant_unref(value);
}

int switch_beside_main_loop(const char* runtime_dir, std::uint16_t port, int rounds) {
  using namespace vardel::runtime;
  // Made on the main thread first, so GIO's default backend is the main thread's.
  GSettings* follower = g_settings_new("org.gnome.system.proxy");
  g_signal_connect(follower, "changed", G_CALLBACK(read_changed_key), nullptr);
  std::atomic<bool> done = false;
  std::expected<void, std::string> result;
  std::thread switcher([&] {
    for (int round = 0; round < rounds && result; ++round) {
      result = enable_system_proxy(runtime_dir, port);
      if (result) result = restore_system_proxy(runtime_dir);
    }
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  switcher.join();
  g_object_unref(follower);
  return report(result);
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
  if (command == "switch-beside-main-loop" && argc == 5) {
    return switch_beside_main_loop(argv[2], parse_port(argv[3]), std::atoi(argv[4]));
  }
  if (command == "enable-and-wait" && argc == 4) {
    int status = report(enable_system_proxy(argv[2], parse_port(argv[3])));
    std::cout << "\n" << std::flush;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return status;
  }
  std::cerr << "usage: system_proxy_agent supported | enable DIR PORT | enable-and-wait DIR PORT | restore DIR | repair ROOT | hold ... | switch-beside-main-loop DIR PORT ROUNDS\n";
  return 2;
}
