#include "platform/private_file.hpp"

#include <windows.h>
#include <aclapi.h>

#include "platform/environment.hpp"
#include "platform/windows/owner_only.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/text.hpp"

namespace vardel::platform {

namespace {

std::unexpected<std::string> failure(const std::filesystem::path& path, const std::string& cause) {
  return std::unexpected("failed to write " + display_path(path) + ": " + cause);
}

}  // namespace

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
  auto security = windows::OwnerOnlySecurity::for_current_user();
  if (!security) return failure(path, security.error());
  // A new file gets the descriptor as it is created; an existing one keeps its own
  // through CREATE_ALWAYS, so it is replaced before anything is written. A link in the
  // file's place is opened as itself and refused.
  windows::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, security->attributes(),
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return failure(path, windows::last_error_message());
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!GetFileInformationByHandle(file.get(), &facts)) return failure(path, windows::last_error_message());
  if ((facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return failure(path, "it is a link");
  const DWORD set = SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    security->acl(), nullptr);
  if (set != ERROR_SUCCESS) return failure(path, windows::error_message(set));
  std::size_t written = 0;
  while (written < text.size()) {
    DWORD got = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1 << 20));
    if (!WriteFile(file.get(), text.data() + written, chunk, &got, nullptr)) {
      return failure(path, windows::last_error_message());
    }
    written += got;
  }
  return {};
}

}  // namespace vardel::platform
