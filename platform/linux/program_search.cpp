/*
 * Turns a program's name into an absolute path as a shell would: a name with a slash is taken as a
 * path, while others are tried in each search folder in order until one holds an executable file.
 */
#include "platform/program_search.hpp"

#include <string>
#include <system_error>

namespace vardel::platform {

namespace fs = std::filesystem;

namespace {

bool is_program_file(const fs::path& path) {
  std::error_code error;
  auto status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  // One execute bit of the three is enough, whoever it is for.
  constexpr auto any_execute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & any_execute) != fs::perms::none;
}

}  // namespace

std::optional<fs::path> locate_program(const fs::path& program, std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.native().find('/') != std::string::npos) {
    std::error_code error;
    fs::path absolute = fs::absolute(program, error);
    if (error || !fs::exists(absolute, error)) return std::nullopt;
    return absolute;
  }
  std::size_t start = 0;
  // "<=" lets a last empty entry count: "/bin:" has 5 characters, the second round starts at 5,
  // and the empty entry means the current folder.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view directory = search_path.substr(start, end - start);
    fs::path candidate = (directory.empty() ? fs::path(".") : fs::path(directory)) / program;
    if (is_program_file(candidate)) {
      std::error_code error;
      fs::path absolute = fs::absolute(candidate, error);
      return error ? candidate : absolute;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vardel::platform
