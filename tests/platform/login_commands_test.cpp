// The login commands: the values' data as a CreateProcess command line, and text
// values in the real registry (a key of the test's own under HKCU).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/windows/login_commands.hpp"
#include "platform/windows/registry_key.hpp"

namespace vardel::platform::windows {
namespace {

// How Windows splits a command line into arguments (the C runtime does the same).
std::vector<std::wstring> split(const std::wstring& command_line) {
  int count = 0;
  // CommandLineToArgvW returns one allocation that holds both the pointer array and the strings,
  // so the arguments are copied into std::wstring first and a single LocalFree then releases
  // everything.
  LPWSTR* parts = CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> arguments(parts, parts + count);
  LocalFree(parts);
  return arguments;
}

// The paths and names are spelled out as literals, so changing a constant in the header fails here
// instead of quietly leaving an old value behind in users' registries.
TEST(LoginCommands, TheNamesAreTheOnesTheUninstallerRemoves) {
  EXPECT_STREQ(start_at_login.key, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_STREQ(start_at_login.value_name, L"Vardel");
  EXPECT_STREQ(proxy_repair_at_login.key, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
  // Windows normally deletes a RunOnce value before running its command. The leading "!" delays
  // the deletion until the command has run, so it is part of the behaviour and not decoration.
  EXPECT_STREQ(proxy_repair_at_login.value_name, L"!Vardel proxy repair");
}

TEST(LoginCommands, TheDataIsTheQuotedProgramAndItsArgument) {
  struct Case {
    const LoginCommand* command;
    std::wstring program;
    std::wstring data;
  } cases[] = {
      {&start_at_login, L"C:\\Users\\Ann\\AppData\\Local\\Programs\\Vardel\\desktop-shell.exe",
       L"\"C:\\Users\\Ann\\AppData\\Local\\Programs\\Vardel\\desktop-shell.exe\" --hidden"},
      {&start_at_login, L"C:\\Users\\Ann Lee\\Vardel portable\\desktop-shell.exe",
       L"\"C:\\Users\\Ann Lee\\Vardel portable\\desktop-shell.exe\" --hidden"},
      {&proxy_repair_at_login, L"D:\\Tools (x86)\\Vardel\\desktop-shell.exe",
       L"\"D:\\Tools (x86)\\Vardel\\desktop-shell.exe\" --repair-proxy"},
      {&proxy_repair_at_login, L"\\\\server\\share\\Vardel\\desktop-shell.exe",
       L"\"\\\\server\\share\\Vardel\\desktop-shell.exe\" --repair-proxy"},
  };
  for (const auto& c : cases) {
    const std::wstring data = login_command_line(*c.command, c.program);
    EXPECT_EQ(data, c.data);
    // The round trip must give exactly two arguments. Without the quotes, "D:\Tools
    // (x86)\Vardel\desktop-shell.exe" would break at the space into "D:\Tools" and
    // "(x86)\Vardel\desktop-shell.exe".
    EXPECT_EQ(split(data), (std::vector<std::wstring>{c.program, c.command->argument}));
  }
}

class TestKey : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, and after the test's local key objects are gone. The result
  // is ignored because a test may have failed before creating the key.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str()); }
  // The process id keeps two simultaneous runs from deleting each other's key.
  const std::wstring subkey_ = L"Software\\VardelTests\\registry-key-" + std::to_wstring(GetCurrentProcessId());
};

TEST_F(TestKey, TextValuesAreWrittenReadAndRemoved) {
  auto missing = RegistryKey::open_existing(HKEY_CURRENT_USER, subkey_);
  ASSERT_TRUE(missing) << missing.error();
  // Two layers: the outer result says whether the registry call failed, the inner optional whether
  // the key exists. An absent key is a success holding nothing.
  EXPECT_FALSE(missing->has_value());

  auto key = RegistryKey::create(HKEY_CURRENT_USER, subkey_);
  ASSERT_TRUE(key) << key.error();
  // The accented letters would expose a detour through a narrow code page.
  const std::wstring data = L"\"C:\\Vardel \u00e9t\u00e9\\desktop-shell.exe\" --hidden";
  ASSERT_TRUE(key->write_text(L"!Vardel proxy repair", data));
  auto read = key->read_text(L"!Vardel proxy repair");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, data);

  ASSERT_TRUE(key->remove(L"!Vardel proxy repair"));
  EXPECT_EQ(key->read_text(L"!Vardel proxy repair").value(), std::nullopt);
  EXPECT_TRUE(key->remove(L"!Vardel proxy repair")) << "removing what is gone is no error";
}

TEST_F(TestKey, AValueOfAnotherTypeIsAnErrorNotText) {
  auto key = RegistryKey::create(HKEY_CURRENT_USER, subkey_);
  ASSERT_TRUE(key) << key.error();
  const DWORD number = 1;
  HKEY raw = nullptr;
  // A second, raw handle is needed to plant a number, since write_text stores text. The 4 in the
  // expected message is REG_DWORD.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, KEY_SET_VALUE, &raw), ERROR_SUCCESS);
  RegSetValueExW(raw, L"Vardel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  RegCloseKey(raw);
  auto read = key->read_text(L"Vardel");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the value is of registry type 4, not text");
}

}  // namespace
}  // namespace vardel::platform::windows
