#pragma once
// The sing-box releases the build made for these tests (build_sing_box.sh), each with
// its program or the reason it could not be built.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.hpp"

namespace vardel::engine_testing {

struct PinnedEngine {
  std::string version;             // "v1.14.1"
  std::filesystem::path program;   // empty when it was not built
  std::string unavailable_reason;  // why not
  std::string label;               // the version for a test name
};

inline void PrintTo(const PinnedEngine& engine, std::ostream* out) { *out << "sing-box " << engine.version; }

// SING_BOX_ENGINES: "version=folder,version=folder"; each folder holds "sing-box" or
// "unavailable.txt".
inline std::vector<PinnedEngine> pinned_engines(std::string_view list = SING_BOX_ENGINES) {
  std::vector<PinnedEngine> engines;
  while (!list.empty()) {
    std::string_view entry = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), entry.size() + 1));
    const auto equals = entry.find('=');
    PinnedEngine engine{.version = std::string(entry.substr(0, equals))};
    const std::filesystem::path folder(std::string(entry.substr(equals + 1)));
    engine.label = engine.version;
    for (char& c : engine.label) {
      if (c == '.') c = '_';
    }
    if (std::filesystem::exists(folder / "sing-box")) {
      engine.program = folder / "sing-box";
    } else if (std::filesystem::exists(folder / "unavailable.txt")) {
      engine.unavailable_reason = vardel::test_support::read_file(folder / "unavailable.txt");
    } else {
      engine.unavailable_reason = "sing-box " + engine.version + " was not built (build the target sing_box_engines)";
    }
    engines.push_back(std::move(engine));
  }
  return engines;
}

}  // namespace vardel::engine_testing
