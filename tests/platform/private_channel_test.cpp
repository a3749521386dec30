// What this user's private files and pipes are made with on Windows: a descriptor that
// lets the user alone in, a pipe name nobody can take over, and lines across the pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "platform/private_file.hpp"
#include "platform/windows/owner_only.hpp"
#include "platform/windows/user_pipe.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::platform::windows {
namespace {

using namespace std::chrono_literals;

// Exercises the owner-only security descriptor, the private file writer and the per-user named
// pipe with real Windows objects. The pipe tests hold both ends in one process: create_user_pipe
// makes the server end, open_user_pipe the client end, and a second thread serves wherever both
// sides must act at once. A stop event is handed to the server's blocking calls so that they can
// be ended from outside. Each pipe test takes its name once, built from process id and tick count,
// and uses it for both ends.
std::wstring unique_pipe_name() {
  return L"vardel-test-pipe-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
}

TEST(OwnerOnlySecurity, OneAllowingEntryForTheCurrentUserAndNothingInherited) {
  auto security = OwnerOnlySecurity::for_current_user();
  ASSERT_TRUE(security) << security.error();
  PACL acl = security->acl();
  ASSERT_EQ(acl->AceCount, 1);
  void* entry = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &entry));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // The generic right is still unmapped here. Windows translates it into file or pipe rights when
  // an object is created with the descriptor.
  EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
  // An ACE carries its SID inline: SidStart is merely the SID's first DWORD, so its address serves
  // as the SID pointer.
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), security->user()));

  auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(security->attributes()->lpSecurityDescriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherited entries would let others in";
  PSID owner = nullptr;
  BOOL defaulted = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  EXPECT_TRUE(EqualSid(owner, security->user()));
  EXPECT_FALSE(security->attributes()->bInheritHandle);
}

TEST(PrivateFile, ReplacesWhatWasThereWithTheWholeText) {
  test_support::TempDir folder;
  const auto file = folder.path() / "launch.html";
  // The old text is longer on purpose. Overwriting it without truncation would leave "newolder and
  // longer text...".
  test_support::write_file(file, "an older and longer text than the new one");
  ASSERT_TRUE(write_private_file(file, "new"));
  EXPECT_EQ(test_support::read_file(file), "new");
}

// Wine's ntdll exports this function and the one in Windows does not.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(UserPipe, ANameSomebodyHoldsIsNotJoined) {
  const auto name = unique_pipe_name();
  auto first = create_user_pipe(name, true);
  ASSERT_TRUE(first) << first.error();
  if (under_wine()) {
    // Wine 8 lets FILE_FLAG_FIRST_PIPE_INSTANCE join an existing pipe.
    GTEST_SKIP() << "Wine does not refuse a second first instance of a pipe";
  }
  // The refusal depends on the first instance still being open, so "first" has to stay alive
  // through both checks.
  EXPECT_FALSE(create_user_pipe(name, true)) << "a second first instance joined the pipe";
  EXPECT_TRUE(create_user_pipe(name, false)) << "the holder itself may add instances";
}

TEST(UserPipe, ALineGoesEachWay) {
  const auto name = unique_pipe_name();
  auto server = create_user_pipe(name, true);
  ASSERT_TRUE(server) << server.error();
  // Manual reset, initially unset: once set, it stays set for every later wait.
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::optional<std::string> heard;
  std::thread serving([&] {
    if (!await_client(server->get(), stop.get())) return;
    heard = read_line(server->get(), 1024, 10s, stop.get());
    write_all(server->get(), "ok\n", 10s, stop.get());
  });
  auto client = open_user_pipe(name, 5000ms);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(write_all(client->get(), "vardel://profile?data=e30\n", 10s));
  EXPECT_EQ(read_line(client->get(), 1024, 10s), "ok");
  // The thread writes "heard" without a lock, so it may be read only after the join.
  serving.join();
  EXPECT_EQ(heard, "vardel://profile?data=e30");
}

TEST(UserPipe, WaitsEndWhenStopped) {
  const auto name = unique_pipe_name();
  auto server = create_user_pipe(name, true);
  ASSERT_TRUE(server) << server.error();
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Starts as true so that the false expected below can only come from await_client.
  bool connected = true;
  std::thread waiting([&] { connected = await_client(server->get(), stop.get()); });
  // This may happen before the thread has begun to wait. Because the event stays set, either order
  // ends the wait.
  SetEvent(stop.get());
  waiting.join();
  EXPECT_FALSE(connected);
  // A client that never writes: the read gives up at the stop, not never.
  auto client = open_user_pipe(name, 5000ms);
  // The stop event is still set from above, so the read should end at once and not after its 60
  // seconds.
  if (client) EXPECT_FALSE(read_line(server->get(), 1024, 60s, stop.get()));
}

TEST(UserPipe, NoServerMeansNoChannel) {
  EXPECT_FALSE(open_user_pipe(unique_pipe_name(), 200ms));
}

}  // namespace
}  // namespace vardel::platform::windows
