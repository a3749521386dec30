/*
 * Builds the descriptor in the order its parts depend on each other: the user's SID, an ACL naming
 * it, the descriptor, then the attributes. The later parts hold plain pointers into the earlier
 * ones. Those stay good when the object is moved, because the SID, ACL and descriptor all live on
 * the heap.
 */
#include "platform/windows/owner_only.hpp"

#include "platform/windows/spawn.hpp"
#include "platform/windows/text.hpp"

namespace vardel::platform::windows {

namespace {

// The SID of the user this process runs as.
std::expected<std::vector<unsigned char>, std::string> current_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_error_message());
  Handle token(raw);
  DWORD size = 0;
  // This call is expected to fail; it is made for the size it reports.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::unexpected(last_error_message());
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // The SID lies inside the token buffer, which goes when this function returns, so it is copied
  // out.
  std::vector<unsigned char> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return std::unexpected(last_error_message());
  return copy;
}

}  // namespace

std::expected<OwnerOnlySecurity, std::string> OwnerOnlySecurity::for_current_user() {
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  OwnerOnlySecurity security;
  security.user_ = std::move(*user);
  // The ACE struct already counts the first four bytes of the SID, so this is slightly roomy: 8 +
  // 12 + 28 = 48 bytes for a 28-byte SID that needs 44.
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(security.user());
  security.acl_.resize(acl_size);
  if (!InitializeAcl(security.acl(), acl_size, ACL_REVISION) ||
      !AddAccessAllowedAce(security.acl(), ACL_REVISION, GENERIC_ALL, security.user()) ||
      !InitializeSecurityDescriptor(security.descriptor_.get(), SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(security.descriptor_.get(), security.user(), FALSE) ||
      !SetSecurityDescriptorDacl(security.descriptor_.get(), TRUE, security.acl(), FALSE) ||
      !SetSecurityDescriptorControl(security.descriptor_.get(), SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return std::unexpected(last_error_message());
  }
  security.attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), security.descriptor_.get(), FALSE};
  return security;
}

}  // namespace vardel::platform::windows
