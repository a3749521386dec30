#pragma once
// Reading and rewriting a KConfig file alongside KDE's own programs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::platform::kconfig {

// The file's text; nothing when there is no file.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path);

// Rewrites the file while holding KConfig's lock on it: "<file>.lock", made and held
// as Qt's QLockFile does (created exclusively, locked with flock, naming this process
// and host), so that no KDE program writes the file meanwhile. A lock whose holder is
// gone is taken over; one that stays held longer than `patience` is an error. `edit`
// gets the text (empty without a file) and answers the new one, which replaces the
// file through a temporary file and a rename, with the old file's permissions. A
// symbolic link is followed: the file it names is replaced.
std::expected<void, std::string> edit_file(const std::filesystem::path& path,
                                           const std::function<std::string(std::string_view)>& edit,
                                           std::chrono::milliseconds patience);

}  // namespace vardel::platform::kconfig
