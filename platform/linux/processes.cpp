/*
 * Runs tools and answers questions about processes by reading /proc: who listens on a port, who
 * descends from whom, what a process runs. Ports are matched in two steps, from the kernel's TCP
 * tables to socket inodes and from those to the processes holding them. Trees are built from the
 * parent named in each process's stat file. Processes come and go during such reads, so a file
 * that cannot be read counts as a process that is gone or is passed over.
 */
#include "platform/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/integer.hpp"
#include "platform/linux/descriptor.hpp"
#include "platform/linux/proc_files.hpp"
#include "platform/proc_text.hpp"
#include "platform/linux/spawn.hpp"

namespace vardel::platform {
namespace {

// A signal's number is added to 128, as shells do: a child ended by SIGKILL (9) gives 137. -1
// means that no status could be had.
int wait_for_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads until the end of the stream rather than by size, because /proc files report a size of
// zero.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A run of blanks counts as one separator, so padded columns yield no empty fields. The views
// point into `line`, which has to outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  while (position < line.size()) {
    std::size_t start = line.find_first_not_of(" \t", position);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    position = end;
  }
  return fields;
}

// Socket inodes of listening TCP sockets on the ports, from one /proc/net table.
// Row: "sl local_address rem_address st ... uid timeout inode"; the port is hex after
// the colon, state 0A is LISTEN.
void collect_listening_inodes(const char* table, std::span<const std::uint16_t> ports,
                              std::set<unsigned long>& inodes) {
  auto text = read_small_file(table);
  if (!text) return;
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    // These views are valid for this round only: the next getline overwrites `line`.
    auto fields = fields_of(line);
    // The inode is the tenth field, so a shorter row is passed over before fields[9] is touched.
    if (fields.size() < 10 || fields[3] != "0A") continue;
    auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // For "0100007F:1F90" the part after the last colon is 1F90, which is port 8080.
    auto port = common::parse_integer<std::uint16_t>(fields[1].substr(colon + 1), 16);
    if (!port || std::find(ports.begin(), ports.end(), *port) == ports.end()) continue;
    if (auto inode = common::parse_integer<unsigned long>(fields[9]); inode && *inode != 0) inodes.insert(*inode);
  }
}

// Names that are not numbers, such as "meminfo", are passed over. A folder is read in no promised
// order, hence the sort.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    if (auto pid = common::parse_integer<pid_t>(it->path().filename().native())) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A descriptor folder that cannot be opened, as is usual for other users' processes without
// privileges, answers false just as one without a match does.
bool holds_any_socket(pid_t pid, const std::set<unsigned long>& inodes) {
  std::error_code error;
  std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fd_dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code link_error;
    std::string target = std::filesystem::read_symlink(it->path(), link_error).native();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // "socket:[" takes 8 characters and "]" one more: "socket:[12345]" has 14, so 14 - 9 = 5
    // digits are read from position 8.
    auto inode = common::parse_integer<unsigned long>(std::string_view(target).substr(8, target.size() - 9));
    if (inode && inodes.contains(*inode)) return true;
  }
  return false;
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parent_from_stat(*text);
}

// Takes one snapshot of all parent links and then walks down from `root`, so a process started
// after the snapshot is not in the answer.
std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : all_pids()) {
    if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  // The bound is checked before a parent is expanded, so the last parent's children may carry the
  // count past it.
  while (!pending.empty() && found.size() < 100000) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // Pids can be reused while the snapshot is taken, so the links could form a loop; taking
      // each pid once makes the walk end.
      if (std::find(found.begin(), found.end(), it->second) != found.end()) continue;
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// Gone, or a zombie: either way it has released its files and sockets.
bool has_ended(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  return !text || stat_says_ended(*text);
}

// SIGKILL takes effect when the process next runs; waits (at most about two seconds)
// until every killed process has let go of its ports.
void wait_until_ended(const std::vector<pid_t>& pids) {
  for (int round = 0; round < 200; ++round) {
    if (std::all_of(pids.begin(), pids.end(), has_ended)) return;
    ::usleep(10'000);
  }
}

std::string proc_path(std::uint32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

bool killable(std::uint32_t pid) {
  // Pid 0 and pids that do not fit a pid_t would address whole groups or every
  // process (kill(0, ...), kill(-1, ...)); this process must not end itself.
  return pid > 1 && pid <= 0x3fffffff && static_cast<pid_t>(pid) != ::getpid();
}

}  // namespace

// A negative id makes kill address the group. The result is ignored, so a group that does not
// exist is no error.
void kill_process_group(std::uint32_t pid) {
  // The group this program runs in is never ended as a whole.
  if (killable(pid) && static_cast<pid_t>(pid) != ::getpgrp()) ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

std::optional<ToolRun> run_tool(std::string_view program, const std::vector<std::string>& arguments,
                                ToolOutput output) {
  int pipe_fds[2] = {-1, -1};
  // Without capture both ends stay -1, and that -1 is what the request carries as its standard
  // output.
  if (output == ToolOutput::capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Descriptor read_end(pipe_fds[0]);
  Descriptor write_end(pipe_fds[1]);

  linux_spawn::Request request;
  request.program = std::string(program);
  request.arguments = arguments;
  request.standard_output = write_end.get();
  auto pid = linux_spawn::start(request);
  // This program's own copy of the write end has to go before the reading starts: while it is
  // open, read would never report the end of the output.
  write_end.reset();
  if (!pid) return std::nullopt;

  ToolRun run;
  // The output is drained before the wait. A child that fills the pipe blocks until someone reads,
  // so waiting first could leave both sides stuck.
  if (output == ToolOutput::capture) {
    char buffer[4096];
    for (;;) {
      ssize_t count = ::read(read_end.get(), buffer, sizeof buffer);
      if (count > 0) {
        run.output.append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        break;
      }
    }
  }
  run.exit_code = wait_for_exit_code(*pid);
  return run;
}

// The answer is in ascending order, as all_pids gives it, and names each process once however many
// matching sockets it holds.
std::vector<std::uint32_t> pids_listening_on(std::span<const std::uint16_t> ports) {
  std::vector<std::uint32_t> pids;
  if (ports.empty()) return pids;
  std::set<unsigned long> inodes;
  collect_listening_inodes("/proc/net/tcp", ports, inodes);
  collect_listening_inodes("/proc/net/tcp6", ports, inodes);
  if (inodes.empty()) return pids;
  for (pid_t pid : all_pids()) {
    if (holds_any_socket(pid, inodes)) pids.push_back(static_cast<std::uint32_t>(pid));
  }
  return pids;
}

// The exe link cannot be read for kernel threads, which have no executable, nor usually for other
// users' processes without privileges; both give nothing.
std::optional<std::string> process_image_name(std::uint32_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  std::string name = target.filename().native();
  // A replaced executable reads "name (deleted)".
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  if (name.empty()) return std::nullopt;
  return name;
}

// The link's text is passed on as it stands, so unlike in process_image_name a " (deleted)" ending
// stays.
std::optional<std::filesystem::path> process_program_path(std::uint32_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || target.empty()) return std::nullopt;
  return target;
}

void kill_process_tree(std::uint32_t pid) {
  if (!killable(pid)) return;
  auto root = static_cast<pid_t>(pid);
  // Children found after the first pass were started while it ran; a few passes
  // catch a tree that is still forking.
  std::vector<pid_t> killed{root};
  for (int pass = 0; pass < 3; ++pass) {
    // The descendants are listed before anything is killed: once a parent dies its children get
    // another parent and can no longer be found from `root`.
    auto descendants = descendants_of(root);
    kill_process_group(pid);
    ::kill(root, SIGKILL);
    // Despite the name this tells whether a signal could be sent, which also works for a zombie. A
    // pass that signals no descendant is the last.
    bool any_alive = false;
    for (pid_t child : descendants) {
      if (!killable(static_cast<std::uint32_t>(child))) continue;
      if (::kill(child, SIGKILL) == 0) any_alive = true;
      // Collects the pids of all passes, each once, for the single wait at the end.
      if (std::find(killed.begin(), killed.end(), child) == killed.end()) killed.push_back(child);
    }
    if (!any_alive) break;
  }
  wait_until_ended(killed);
}


// Starts with this process and goes up: 4200 with parent 4100 under pid 1 gives 4200, 4100, 1.
std::vector<std::uint32_t> own_process_lineage() {
  std::vector<std::uint32_t> lineage{static_cast<std::uint32_t>(::getpid())};
  // The chain ends at pid 1 (or 0 for a process whose parent lives outside this pid
  // namespace); the bound guards against a chain that changes while it is read.
  pid_t current = ::getpid();
  for (int step = 0; step < 256; ++step) {
    auto parent = parent_of(current);
    if (!parent || *parent <= 0) break;
    lineage.push_back(static_cast<std::uint32_t>(*parent));
    if (*parent == 1) break;
    current = *parent;
  }
  return lineage;
}

std::vector<std::uint32_t> process_descendants(std::uint32_t pid) {
  std::vector<std::uint32_t> found;
  // Pid 0 is the parent that /proc shows for the first processes, so starting there would gather
  // nearly the whole system.
  if (pid == 0 || pid > 0x3fffffff) return found;
  for (pid_t child : descendants_of(static_cast<pid_t>(pid))) found.push_back(static_cast<std::uint32_t>(child));
  return found;
}

// A zombie counts as not running, although its pid still exists.
bool process_running(std::uint32_t pid) {
  return pid != 0 && pid <= 0x3fffffff && !has_ended(static_cast<pid_t>(pid));
}

std::optional<std::string> process_stat_text(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_small_file(proc_path(pid, "stat"));
}

// Kernel threads and zombies have an empty command line, so an empty text is an answer of its own,
// apart from nothing.
std::optional<std::string> process_command_line(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_small_file(proc_path(pid, "cmdline"));
}

std::vector<std::uint32_t> running_process_ids() {
  std::vector<std::uint32_t> ids;
  for (pid_t pid : all_pids()) {
    if (pid > 0) ids.push_back(static_cast<std::uint32_t>(pid));
  }
  return ids;
}

std::vector<ListedProcess> listed_processes() {
  std::vector<ListedProcess> listed;
  // A process whose image name cannot be read stays in the list with an empty name.
  for (std::uint32_t pid : running_process_ids()) listed.push_back(ListedProcess{pid, process_image_name(pid).value_or("")});
  return listed;
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  auto command_line = process_command_line(pid);
  if (!command_line) return std::nullopt;
  return arguments_from_command_line(*command_line);
}

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
  // The process may still end after this check; then the name comes back empty and the arguments
  // as nothing, each on its own.
  if (!process_running(pid)) return std::nullopt;
  return ProcessFacts{process_image_name(pid).value_or(""), process_arguments(pid)};
}

}  // namespace vardel::platform
