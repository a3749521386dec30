/*
 * Starts a child process with chosen standard handles and an altered copy of this process's
 * environment. start() opens NUL for input and for an output not given, lists the handles the
 * child may inherit, converts the request to UTF-16 and calls CreateProcessW. The NUL handles and
 * the InheritList are locals that have to live until that call returns. The process and thread
 * handles then belong to the caller through Started.
 */
#include "platform/windows/spawn.hpp"

#include <cwctype>

#include "platform/windows/command_line.hpp"
#include "platform/windows/text.hpp"

namespace vardel::platform::windows {
namespace {

// Windows ignores case in variable names, so an added PATH has to displace an existing Path
// instead of standing beside it.
bool same_name_ignoring_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// The current environment without the added names, then the added variables;
// each entry ends in a NUL and the block in a second one.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::wstring> added_names;
  for (const auto& [name, value] : added) added_names.push_back(widen(name));
  std::wstring block;
  if (LPWCH current = GetEnvironmentStringsW(); current != nullptr) {
    for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // Names may begin with "=" (per-drive directories); the name ends at the next "=".
      std::size_t equals = text.find(L'=', 1);
      // For "=C:=C:\dir" the search from index 1 finds the sign at 3, which gives the name "=C:";
      // from index 0 the name would be empty.
      std::wstring_view name = text.substr(0, equals);
      bool replaced = false;
      for (const auto& added_name : added_names) replaced = replaced || same_name_ignoring_case(name, added_name);
      if (!replaced) {
        block.append(text);
        block.push_back(L'\0');
      }
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : added) {
    block += widen(name) + L"=" + widen(value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::expected<Handle, std::string> open_null_device(DWORD access) {
  // TRUE makes the handle inheritable, which a handle in the child's inherit list has to be.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_message());
  return Handle(handle);
}

// Owns a process-thread attribute list naming the handles the child may inherit.
class InheritList {
 public:
  // The attribute list stores a pointer to this array, not its content, so the object keeps its
  // own copy for as long as the list exists.
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  std::expected<LPPROC_THREAD_ATTRIBUTE_LIST, std::string> build() {
    SIZE_T size = 0;
    // This call is expected to fail; it only reports how many bytes a list with one attribute
    // needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return std::unexpected(last_error_message());
    // Set before the update, so that the destructor also deletes the list when the update fails,
    // but not one that was never initialized.
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(last_error_message());
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

}  // namespace

std::expected<Started, std::string> start(const Request& request) {
  auto null_input = open_null_device(GENERIC_READ);
  if (!null_input) return std::unexpected(null_input.error());
  Handle null_output;
  if (request.standard_output == nullptr || request.standard_error == nullptr) {
    auto opened = open_null_device(GENERIC_WRITE);
    if (!opened) return std::unexpected(opened.error());
    null_output = std::move(*opened);
  }
  // Handles from the request stay the caller's to close and have to be inheritable.
  HANDLE output = request.standard_output ? request.standard_output : null_output.get();
  HANDLE error = request.standard_error ? request.standard_error : null_output.get();

  std::vector<HANDLE> inherited{null_input->get(), output};
  // A handle may stand in the list only once. When both streams share one, the list has two
  // entries instead of three.
  if (error != output) inherited.push_back(error);
  InheritList inherit(inherited);
  auto attributes = inherit.build();
  if (!attributes) return std::unexpected(attributes.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input->get();
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = *attributes;

  std::vector<std::wstring> arguments;
  for (const auto& argument : request.arguments) arguments.push_back(widen(argument));
  std::wstring command_line = build_command_line(widen(request.program), arguments);
  std::wstring environment = environment_block(request.added_environment);
  std::wstring directory = request.working_directory ? request.working_directory->wstring() : std::wstring();

  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets a modifiable buffer. The handle
  // list needs inheritance set to TRUE; it narrows what is inherited. A null directory starts the
  // child in this process's current one.
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      environment.data(), request.working_directory ? directory.c_str() : nullptr,
                      &startup.StartupInfo, &info)) {
    return std::unexpected(last_error_message());
  }
  Started started;
  started.process = Handle(info.hProcess);
  started.thread = Handle(info.hThread);
  started.pid = info.dwProcessId;
  return started;
}

}  // namespace vardel::platform::windows
