#pragma once
// Who can change what a path leads to: the owner and the write bits of every entry the
// system passes through on the way.
#if !defined(_WIN32)
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vardel::platform {

struct PathEntry {
  enum class Kind { folder, file, symbolic_link, other };
  std::filesystem::path path;  // absolute, as it was reached
  Kind kind = Kind::other;
  uid_t owner = 0;
  bool group_writable = false;
  bool others_writable = false;  // sticky or not
  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

// Every entry the lookup of this absolute path passes through, in order: "/", each
// folder below it, each symbolic link and then the entries its target passes through,
// and at last the entry the path ends at. The entries themselves are not followed
// (lstat). The error names the entry that cannot be read and the cause:
// "cannot inspect '<path>': <cause>".
std::expected<std::vector<PathEntry>, std::string> path_chain(const std::filesystem::path& absolute);

}  // namespace vardel::platform
#endif
