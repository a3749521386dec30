/*
 * Walks an absolute path name by name and records what the lookup passes through, starting at "/"
 * and listing a symbolic link as well as what it leads to. path_chain keeps the folder reached so
 * far and a queue of names still to visit. A link's target goes to the front of that queue, so its
 * names are walked before the rest of the path. The first entry that cannot be inspected ends the
 * walk with an error, and no partial chain is returned.
 */
#include "platform/path_chain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace vardel::platform {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::string cannot_inspect(const fs::path& path, int error) {
  return "cannot inspect '" + path.string() + "': " + std::strerror(error);
}

PathEntry::Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return PathEntry::Kind::folder;
  if (S_ISREG(mode)) return PathEntry::Kind::file;
  if (S_ISLNK(mode)) return PathEntry::Kind::symbolic_link;
  return PathEntry::Kind::other;
}

std::expected<PathEntry, std::string> inspect(const fs::path& path) {
  struct stat info {};
  // lstat describes a link itself, where stat would describe its target and hide the link from the
  // chain.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(cannot_inspect(path, errno));
  return PathEntry{path, kind_of(info.st_mode), info.st_uid, (info.st_mode & S_IWGRP) != 0,
                   (info.st_mode & S_IWOTH) != 0};
}

std::expected<fs::path, std::string> link_target(const fs::path& link) {
  std::error_code error;
  fs::path target = fs::read_symlink(link, error);
  if (error) return std::unexpected(cannot_inspect(link, error.value()));
  return target;
}

// The names of a path after its root, in order.
void push_names_front(std::deque<fs::path>& pending, const fs::path& path) {
  // Gathered first and inserted as one block, since pushing them to the front one by one would
  // reverse their order.
  std::deque<fs::path> names;
  for (const fs::path& name : path.relative_path()) names.push_back(name);
  pending.insert(pending.begin(), names.begin(), names.end());
}

}  // namespace

std::expected<std::vector<PathEntry>, std::string> path_chain(const fs::path& absolute) {
  if (!absolute.is_absolute()) return std::unexpected(cannot_inspect(absolute, EINVAL));
  std::vector<PathEntry> chain;
  auto root = inspect("/");
  if (!root) return std::unexpected(root.error());
  chain.push_back(*root);
  fs::path reached = "/";  // no links in it
  std::deque<fs::path> pending;
  push_names_front(pending, absolute);
  int links = 0;
  while (!pending.empty()) {
    fs::path name = pending.front();
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    // Dropping the last name gives the true parent only because `reached` holds no links; at "/"
    // it stays "/".
    if (name == "..") {
      reached = reached.parent_path();
      continue;
    }
    fs::path next = reached / name;
    auto entry = inspect(next);
    if (!entry) return std::unexpected(entry.error());
    chain.push_back(*entry);
    if (entry->kind != PathEntry::Kind::symbolic_link) {
      reached = next;
      continue;
    }
    // This also ends links that point at each other: the 41st link answers ELOOP.
    if (++links > kMaxLinks) return std::unexpected(cannot_inspect(absolute, ELOOP));
    auto target = link_target(next);
    if (!target) return std::unexpected(target.error());
    // A relative target starts from the folder holding the link, which `reached` still names. With
    // /a/l -> ../b and "c" left over, the queue becomes "..", "b", "c" and the walk goes on to /b
    // and /b/c.
    if (target->is_absolute()) reached = "/";
    push_names_front(pending, *target);
  }
  return chain;
}

}  // namespace vardel::platform
