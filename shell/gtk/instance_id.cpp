#include "shell/gtk/instance_id.hpp"

#include <glib.h>

#include "platform/linux/glib_handle.hpp"
#include "shell/page/app_info.hpp"

namespace vardel::shell::gtk {

std::string instance_id(const std::filesystem::path& config_dir) {
  // "/a/b/" and "/a/./b" name the same folder as "/a/b".
  std::string folder = config_dir.lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  platform::glib::TextPtr digest{
      g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), static_cast<gssize>(folder.size()))};
  // Elements of a bus name may not begin with a digit, hence the letters in front.
  return std::string{page::kApplicationId} + ".data_" + std::string(digest.get(), 16);
}

}  // namespace vardel::shell::gtk
