#pragma once
// Linux: the file exec starts for a program name.
#if !defined(_WIN32)
#include <filesystem>
#include <optional>
#include <string_view>

namespace vardel::platform {

// The file a program name starts: a name with a slash names it directly (made
// absolute); a bare name is looked up in the directories of search_path (an empty
// entry is the current directory), taking the first regular file with an execute bit.
// Nothing when there is no such file.
std::optional<std::filesystem::path> locate_program(const std::filesystem::path& program,
                                                    std::string_view search_path);

}  // namespace vardel::platform
#endif
