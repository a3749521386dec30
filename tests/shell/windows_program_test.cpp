// desktop-shell.exe as Windows sees it: a GUI-subsystem program that asks for no
// elevation and carries the project's version, serving --stdio over pipes a Windows parent
// hands it (STARTF_USESTDHANDLES), with lines that end in LF alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/spawn.hpp"
#include "shell/page/app_info.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::shell {
namespace {

namespace fs = std::filesystem;
using platform::windows::Handle;
using vardel::test_support::native_build_path;
using vardel::test_support::read_to_end;
using vardel::test_support::ScopedEnvironment;
using vardel::test_support::TempDir;

fs::path built_program() { return native_build_path(DESKTOP_SHELL_PROGRAM); }

// finish() returns this with its defaults, exit code 0 and empty texts, if the program never
// started; the constructor has recorded a test failure by then.
struct Finished {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// The program with three pipes as its standard handles; its input stays open until
// finish() closes it.
class PipedProgram {
 public:
  PipedProgram(const fs::path& program, const std::wstring& arguments) {
    // Makes both ends of every pipe inheritable; the parent's ends have that taken back below,
    // before the program starts.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    EXPECT_TRUE(CreatePipe(&in_read, &in_write, &inheritable, 1 << 16));
    // The sizes are what the program can write, roughly, before it blocks while nobody reads: 1
    // MiB of output here, 64 KiB of errors below.
    EXPECT_TRUE(CreatePipe(&out_read, &out_write, &inheritable, 1 << 20));
    EXPECT_TRUE(CreatePipe(&err_read, &err_write, &inheritable, 1 << 16));
    // The child's ends are locals, so the parent's copies close when the constructor returns. If
    // the parent kept a write end open, reading the outputs to their end would never finish.
    Handle child_in(in_read), child_out(out_write), child_err(err_write);
    to_child_ = Handle(in_write);
    from_child_ = Handle(out_read);
    errors_ = Handle(err_read);
    // A child that inherited the write end of its own input would keep that pipe open itself and
    // would not see the input end when finish() closes it.
    SetHandleInformation(to_child_.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_child_.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errors_.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in.get();
    startup.hStdOutput = child_out.get();
    startup.hStdError = child_err.get();
    // The quotes keep a path with spaces together as the first argument, from which CreateProcessW
    // takes the program, as no application name is passed. The string is not const because
    // CreateProcessW may write to that buffer.
    std::wstring command_line = L"\"" + program.wstring() + L"\" " + arguments;
    PROCESS_INFORMATION info{};
    // Handle inheritance must be on (the TRUE) for the three standard handles to reach the child.
    // The null environment gives it this process's own, including what ScopedEnvironment has set.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "cannot start " << program.string() << ": " << GetLastError();
      return;
    }
    process_ = Handle(info.hProcess);
    thread_ = Handle(info.hThread);
  }
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;
  ~PipedProgram() {
    // A wait of zero only asks whether the program still runs. It does if a failed assertion left
    // the test before finish(), and it is then ended with exit code 1.
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process_.get(), 1);
  }

  void write(const std::string& input) {
    DWORD written = 0;
    // The result is not checked: a program that refuses to start up may end without reading its
    // input. The tests judge by exit code and output instead.
    WriteFile(to_child_.get(), input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  }

  // Standard output up to and including the next line feed (or its end).
  std::string read_line() {
    std::string line;
    char c = 0;
    DWORD got = 0;
    // Reads one byte at a time so that nothing after the line feed is taken; the rest stays in the
    // pipe for finish(). ReadFile fails once the program has closed its end, which ends the line
    // early.
    while (ReadFile(from_child_.get(), &c, 1, &got, nullptr) && got == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }

  // Closes the input and reads both outputs to their end.
  Finished finish() {
    Finished finished;
    // Has to come before the reads: the end of input is what lets a serving program finish, and
    // the outputs end only when it does.
    to_child_.reset();
    if (!process_) return finished;
    finished.out = read_to_end(from_child_.get());
    finished.err = read_to_end(errors_.get());
    // The pipes can end slightly before the process does. If it still runs after 60 seconds, the
    // exit code reads as STILL_ACTIVE (259), which matches neither the 0 nor the 1 the tests
    // expect.
    WaitForSingleObject(process_.get(), 60000);
    GetExitCodeProcess(process_.get(), &finished.exit_code);
    return finished;
  }

 private:
  Handle to_child_, from_child_, errors_, process_, thread_;
};

// Starts the program with three pipes as its standard handles, writes the input,
// closes it and reads both outputs to their end.
Finished run_with_pipes(const fs::path& program, const std::wstring& arguments, const std::string& input) {
  PipedProgram running(program, arguments);
  running.write(input);
  return running.finish();
}

// The program in a folder of its own, so that its portable data stays there.
fs::path installed_copy(const TempDir& folder) {
  fs::path copy = folder.path() / "desktop-shell.exe";
  fs::copy_file(built_program(), copy);
  return copy;
}

TEST(WindowsProgram, IsAGuiProgramThatRunsWithTheRightsOfItsUser) {
  const std::string image = vardel::test_support::read_file(built_program());
  ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  // e_lfanew in the DOS header is the file offset of the NT headers, read here with their 64-bit
  // layout.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

  // Mapped as data, so that none of the program's code runs in the test.
  HMODULE module = LoadLibraryExW(built_program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  // Copied with its explicit size, as a resource has no terminating zero, and before FreeLibrary
  // unmaps it.
  const std::string manifest(data, SizeofResource(module, found));
  FreeLibrary(module);
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos)
      << manifest;
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
  EXPECT_EQ(manifest.find("highestAvailable"), std::string::npos);
}

TEST(WindowsProgram, ItsVersionBlockCarriesTheProgramVersion) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(built_program().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(built_program().c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG takes the low word first, so (0, 1) is major 1, minor 0, and (0, 7) below is build 7,
  // revision 0: together 1.0.7.0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 7));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 7));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // Looks a string up in the table for one language and code page. A name that is not there gives
  // an empty string, so the comparison fails and shows it.
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars) || chars == 0) {
      return std::string();
    }
    std::wstring wide(value);
    // Narrows character by character, which keeps the text intact for ASCII only.
    return std::string(wide.begin(), wide.end());
  };
  EXPECT_EQ(text(L"FileVersion"), page::kVersion);
  EXPECT_EQ(text(L"ProductVersion"), page::kVersion);
  EXPECT_EQ(text(L"ProductName"), page::kProductName);
  EXPECT_EQ(text(L"FileDescription"), page::kDescription);
  EXPECT_EQ(text(L"OriginalFilename"), "desktop-shell.exe");
}

TEST(WindowsProgram, ServesStdioOverThePipesItsParentGaveItWithLineFeedsAlone) {
  TempDir folder;
  const fs::path program = installed_copy(folder);
  ScopedEnvironment portable("VARDEL_PORTABLE", "1");
  // Mixes line endings on purpose: a request ending in CR LF, a blank CR LF line, and a request
  // ending in LF. The second request is refused because a fresh data folder has no profile.
  const Finished finished = run_with_pipes(
      program, L"--stdio", "{\"id\": 7, \"cmd\": \"load_snapshot\"}\r\n\r\n{\"id\": 8, \"cmd\": \"connect\"}\n");
  EXPECT_EQ(finished.exit_code, 0u) << finished.err;
  EXPECT_EQ(finished.out.find('\r'), std::string::npos) << finished.out;
  // Both answers, each on one line; the blank line asks nothing.
  EXPECT_EQ(std::count(finished.out.begin(), finished.out.end(), '\n'), 2) << finished.out;
  // Matches just the beginning of the first answer, as the rest of the snapshot follows it; the
  // error below is matched as a whole line with its line feed.
  EXPECT_NE(finished.out.find("{\"id\":7,\"ok\":{\"platform\":{\"os\":\"windows\""), std::string::npos) << finished.out;
  EXPECT_NE(finished.out.find("{\"id\":8,\"error\":\"add a profile before connecting\"}\n"), std::string::npos)
      << finished.out;
  EXPECT_TRUE(fs::is_directory(folder.path() / "portable-data" / "config"));
}

TEST(WindowsProgram, ADataFolderThatCannotBeCreatedEndsStartupWithTheMessageOnStandardError) {
  TempDir folder;
  const fs::path program = installed_copy(folder);
  // A plain file takes the name the data folder needs, so the folder cannot be created.
  vardel::test_support::write_file(folder.path() / "portable-data", "a file in the way");
  const Finished finished = run_with_pipes(program, L"--stdio", "{\"id\": 1, \"cmd\": \"load_snapshot\"}\n");
  EXPECT_EQ(finished.exit_code, 1u);
  EXPECT_EQ(finished.out, "");
  // rfind with position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(finished.err.rfind("desktop-shell: failed to create ", 0), 0u) << finished.err;
  EXPECT_EQ(finished.err.find('\r'), std::string::npos);
}

// Two programs on one data root would take each other's sidecars for leftovers: the
// second is refused, naming the data root, until the first has ended.
TEST(WindowsProgram, ASecondProgramOnTheSameDataRootIsRefusedWhileTheFirstRuns) {
  TempDir folder;
  const fs::path program = installed_copy(folder);
  ScopedEnvironment portable("VARDEL_PORTABLE", "1");
  const std::string request = "{\"id\": 1, \"cmd\": \"load_snapshot\"}\n";
  // Declared after the folder, so it is destroyed first: the program has been told to end before
  // its folder is removed.
  PipedProgram first(program, L"--stdio");
  first.write(request);
  // Waiting for the answer makes sure the first program is past startup before the second begins.
  // Its input stays open, so it goes on running.
  ASSERT_EQ(first.read_line().rfind("{\"id\":1,\"ok\":", 0), 0u) << "the first program serves";

  const Finished second = run_with_pipes(program, L"--stdio", request);
  EXPECT_EQ(second.exit_code, 1u);
  EXPECT_EQ(second.out, "");
  // The data root as the program found it beside itself.
  EXPECT_EQ(second.err.rfind("desktop-shell: another desktop-shell is already running on the data root ", 0), 0u)
      << second.err;
  EXPECT_NE(second.err.find("\\portable-data;"), std::string::npos) << second.err;

  // finish() returns after waiting for the first program to exit, so the third run starts on a
  // data root nobody holds.
  EXPECT_EQ(first.finish().exit_code, 0u);
  const Finished third = run_with_pipes(program, L"--stdio", request);
  EXPECT_EQ(third.exit_code, 0u) << third.err;
  EXPECT_EQ(third.out.rfind("{\"id\":1,\"ok\":", 0), 0u) << third.out;
}

}  // namespace
}  // namespace vardel::shell
