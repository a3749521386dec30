#pragma once
// Which running window a start belongs to: one per data root.
#include <filesystem>
#include <string>

namespace vardel::shell::gtk {

// The application id under which the window of this data root registers on the
// session bus: the program's id followed by an element made from the
// configuration folder, so that a portable copy (or any other data root) is an
// instance of its own while every start on the same root finds the same window.
std::string instance_id(const std::filesystem::path& config_dir);

}  // namespace vardel::shell::gtk
