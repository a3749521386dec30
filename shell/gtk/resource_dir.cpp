/*
 * Derives the resource folder from the executable's path, then checks the disk for it.
 */
#include "shell/gtk/resource_dir.hpp"

#include <system_error>

namespace vardel::shell::gtk {

std::optional<std::filesystem::path> resource_dir_for(const std::filesystem::path& executable) {
  const auto bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  auto share = bin.parent_path() / "share" / "vardel";
  std::error_code error;
  // The error_code overload returns false on a failed lookup instead of throwing.
  if (!std::filesystem::is_directory(share, error)) return std::nullopt;
  return share;
}

}  // namespace vardel::shell::gtk
