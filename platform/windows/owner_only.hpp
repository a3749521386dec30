#pragma once
// A security descriptor that lets the current user alone in: one ACE for the user's own
// SID, and no inherited ones. For files and pipes that hold secrets.
#include <windows.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vardel::platform::windows {

class OwnerOnlySecurity {
 public:
  // The error is the system's message.
  static std::expected<OwnerOnlySecurity, std::string> for_current_user();

  // For CreateFileW and CreateNamedPipeW (not inheritable).
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  // The ACL alone, for SetSecurityInfo on something that already exists.
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  PSID user() { return reinterpret_cast<PSID>(user_.data()); }

 private:
  OwnerOnlySecurity() = default;
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  std::unique_ptr<SECURITY_DESCRIPTOR> descriptor_ = std::make_unique<SECURITY_DESCRIPTOR>();
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace vardel::platform::windows
