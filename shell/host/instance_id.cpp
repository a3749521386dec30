#include "shell/host/instance_id.hpp"

#include <glib.h>

#include "shell/host/app_info.hpp"

namespace vardel::shell::host {

std::string instance_id(const std::filesystem::path& config_dir) {
  // "/a/b/" and "/a/./b" name the same folder as "/a/b".
  std::string folder = config_dir.lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), static_cast<gssize>(folder.size()));
  // Elements of a bus name may not begin with a digit, hence the letters in front.
  std::string id = std::string{kApplicationId} + ".data_" + std::string(digest, 16);
  g_free(digest);
  return id;
}

}  // namespace vardel::shell::host
