#pragma once
// A sidecar's configuration written to its file: serialised with an indent of two and
// written atomically.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vardel::runtime {

// "failed to serialize NAME config: ..." when building or serialising throws,
// "failed to write NAME config: ..." when the file cannot be written.
std::expected<void, std::string> write_config_file(const std::filesystem::path& path, std::string_view name,
                                                   const std::function<nlohmann::json()>& build);

}  // namespace vardel::runtime
