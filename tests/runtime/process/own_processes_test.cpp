// Pid files, the image names of this program's sidecars, and their base names.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/process/own_processes.hpp"
#include "runtime/sidecar/sidecar_kind.hpp"

namespace vardel::runtime {
namespace {

// The stand-in helper counts too: the quick start and the tests run it.
TEST(SidecarImages, OnlyThisProgramItsHelpersAndGatewayCount) {
  // The helper is matched by a part of its name, so old-vardel-helper-1.exe counts and the .exe
  // ending is optional for vardel-dev-helper. The tunnel's image does not count, although it is a
  // sidecar kind below.
  struct Case {
    const char* image;
    bool own;
  } cases[] = {
      {"vardel-helper.exe", true},  {"vardel-gateway.exe", true}, {"desktop-shell.exe", true},
      {"old-vardel-helper-1.exe", true}, {"vardel-tunnel.exe", false}, {"vardel-dev-helper", true},
      {"vardel-dev-helper.exe", true}, {"notepad.exe", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_sidecar_image(c.image), c.own) << c.image;
}

TEST(PidFile, HoldsOneDecimalNumber) {
  // Surrounding whitespace and a single plus are accepted. 4294967295 is the largest 32-bit value;
  // one more is refused and does not wrap to 0. Zero itself parses, so a caller must not take a
  // parsed pid as one it may kill. The byte order mark is a separate literal because "\xBF12"
  // would be read as one long hex escape.
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"4321", 4321},          {"4321\n", 4321},        {"4321\r\n", 4321},   {"+4321", 4321},
      {" \t4321 \n", 4321},    {"4294967295", 4294967295u}, {"0", 0},
      {"4294967296", std::nullopt}, {"-4321", std::nullopt}, {"text", std::nullopt}, {"", std::nullopt},
      {"  \n", std::nullopt},  {"+", std::nullopt},     {"12 34", std::nullopt}, {"0x10", std::nullopt},
      {"++1", std::nullopt},   {"\xEF\xBB\xBF" "12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pid_from_pid_file(c.text), c.pid) << c.text;
}

TEST(SidecarBaseName, ByExactKind) {
  // Kinds are compared exactly: another letter case, a trailing space or an empty text falls back
  // to runtime-helper.
  struct Case {
    const char* kind;
    const char* base;
  } cases[] = {
      {"helper", "vardel-helper"}, {"tunnel", "vardel-tunnel"}, {"gateway", "vardel-gateway"},
      {"Helper", "runtime-helper"}, {"", "runtime-helper"},     {"gateway ", "runtime-helper"},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar_base_name(c.kind), c.base) << c.kind;
}

}  // namespace
}  // namespace vardel::runtime
