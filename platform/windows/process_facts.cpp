// What the system tells about other processes: the process list with image names,
// a process's command line, and a process held open while it is ended.
#include <windows.h>
#include <winternl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/processes.hpp"
#include "platform/windows/held_process.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/text.hpp"

namespace vardel::platform {
namespace {

using QueryInformationProcess = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// ProcessCommandLineInformation (Windows 8.1 and later): a UNICODE_STRING followed by
// its text, readable with PROCESS_QUERY_LIMITED_INFORMATION alone.
constexpr ULONG kProcessCommandLineInformation = 60;

// Looked up at run time in ntdll, which is loaded in every Windows process; null when the function
// is not exported.
QueryInformationProcess query_information_process() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
}

// Asks twice, first for the size and then for the data. Nothing comes back on failure, which sends
// command_line_of on to the memory read.
std::optional<std::wstring> command_line_by_query(QueryInformationProcess query, DWORD pid) {
  windows::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  ULONG size = 0;
  query(process.get(), kProcessCommandLineInformation, nullptr, 0, &size);
  // The status of the sizing call is ignored because it fails by design. An unknown information
  // class or a refusal leaves the size at 0 and ends here; the upper bound of 1 MiB keeps an odd
  // answer from causing a huge allocation.
  if (size < sizeof(UNICODE_STRING) || size > (1u << 20)) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!NT_SUCCESS(query(process.get(), kProcessCommandLineInformation, buffer.data(), size, &size))) {
    return std::nullopt;
  }
  UNICODE_STRING text;
  // Copied out, since a byte buffer need not be treated as a UNICODE_STRING in place.
  std::memcpy(&text, buffer.data(), sizeof text);
  if (text.Buffer == nullptr) return std::nullopt;
  auto* begin = reinterpret_cast<unsigned char*>(text.Buffer);
  // The text must lie wholly within the buffer that was filled before it is read through the
  // pointer.
  if (begin < buffer.data() || begin + text.Length > buffer.data() + buffer.size()) return std::nullopt;
  // Length counts bytes, not characters: 6 bytes make 3 units. The text need not end in a null.
  return std::wstring(text.Buffer, text.Length / sizeof(wchar_t));
}

// Where that information class is unknown (older systems, Wine): the command line
// from the process's own parameter block, read from its memory.
std::optional<std::wstring> command_line_from_memory(QueryInformationProcess query, DWORD pid) {
  windows::Handle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (!NT_SUCCESS(query(process.get(), ProcessBasicInformation, &basic, sizeof basic, &size)) ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  // A partial copy counts as a failure, so no half-filled structure is used.
  auto read = [&](const void* from, void* to, SIZE_T count) {
    SIZE_T got = 0;
    return ReadProcessMemory(process.get(), from, to, count, &got) && got == count;
  };
  PEB block{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  // The pointers found here are addresses in the other process. They can't be dereferenced, so
  // each step copies the next structure over: block, parameters, then the text.
  if (!read(basic.PebBaseAddress, &block, sizeof block) || block.ProcessParameters == nullptr ||
      !read(block.ProcessParameters, &parameters, sizeof parameters)) {
    return std::nullopt;
  }
  const UNICODE_STRING& line = parameters.CommandLine;
  // An odd length must not pass: 7 bytes would give room for 3 units, 6 bytes, and the read below
  // would write past them.
  if (line.Buffer == nullptr || line.Length == 0 || line.Length % sizeof(wchar_t) != 0) return std::nullopt;
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!read(line.Buffer, text.data(), line.Length)) return std::nullopt;
  return text;
}

// The query goes first because it needs fewer rights on the process than reading its memory.
std::optional<std::wstring> command_line_of(DWORD pid) {
  QueryInformationProcess query = query_information_process();
  if (query == nullptr) return std::nullopt;
  if (auto line = command_line_by_query(query, pid)) return line;
  return command_line_from_memory(query, pid);
}

}  // namespace

std::vector<ListedProcess> listed_processes() {
  std::vector<ListedProcess> listed;
  windows::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return listed;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    listed.push_back(ListedProcess{entry.th32ProcessID, windows::narrow_lossy(entry.szExeFile)});
  }
  return listed;
}

std::optional<std::filesystem::path> process_program_path(std::uint32_t pid) {
  windows::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return std::nullopt;
  // 32768 units hold the longest path Windows allows. The size goes in as the capacity and comes
  // out as the length without the null, to which the string is then cut.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size) || size == 0) return std::nullopt;
  path.resize(size);
  return std::filesystem::path(path);
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto line = command_line_of(pid);
  // For an empty string CommandLineToArgvW would return this program's own path, which would pass
  // for the other process's argument.
  if (!line || line->empty()) return std::nullopt;
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(line->c_str(), &count);
  if (split == nullptr) return std::nullopt;
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(windows::narrow_lossy(split[i]));
  // One block holds both the pointer array and the strings, so a single free releases them.
  LocalFree(split);
  return arguments;
}

// Being in the process list is what counts: a process whose command line can't be read still gives
// facts, with the arguments absent.
std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
  for (const auto& process : listed_processes()) {
    if (process.pid == pid) return ProcessFacts{process.image_name, process_arguments(pid)};
  }
  return std::nullopt;
}

std::optional<HeldProcess> HeldProcess::open(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // Terminate serves end(), synchronize the waits. If one of the rights is refused, the whole open
  // fails.
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  return HeldProcess(process);
}

// The source is left with null, so the handle is closed once; a moved-from object reports not
// running and its end() does nothing.
HeldProcess::HeldProcess(HeldProcess&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

HeldProcess::~HeldProcess() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

bool HeldProcess::running() const {
  // A process handle is signalled once the process has ended, so a wait of zero that times out
  // means it still runs. A failed wait counts as not running.
  return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
}

void HeldProcess::end(std::chrono::milliseconds limit) {
  if (!running()) return;
  TerminateProcess(handle_, 1);
  // INFINITE is the largest DWORD and would wait without end, so the limit stops one below it. A
  // negative limit becomes 0, while 5000 passes unchanged.
  auto wait = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1);
  WaitForSingleObject(handle_, static_cast<DWORD>(wait));
}

}  // namespace vardel::platform
