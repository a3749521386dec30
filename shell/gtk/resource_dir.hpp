#pragma once
// Where an installed program finds its packaged resources.
#include <filesystem>
#include <optional>

namespace vardel::shell::gtk {

// <prefix>/share/vardel when the executable is <prefix>/bin/<name> and that
// folder exists; none otherwise.
std::optional<std::filesystem::path> resource_dir_for(const std::filesystem::path& executable);

}  // namespace vardel::shell::gtk
