/*
 * Works out what to start the app window with: the launch file's URL, the browser's arguments and
 * the paths where the browser may be. All of it is text work that never looks at the disk, so a
 * candidate may name a file that does not exist.
 */
#include "shell/page_server/app_window.hpp"

namespace vardel::shell::page_server {

namespace {

bool kept_in_url(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/' || c == ':';
}

std::string percent_encoded(std::string_view text) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that those from 0x80 up index the digits correctly: the two
  // bytes C3 A9 become "%C3%A9", and a space becomes "%20".
  for (unsigned char c : text) {
    if (kept_in_url(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

// Keeps what stands between the first two quotes and drops anything after them. A value without a
// closing quote is returned whole.
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"') {
    const auto close = value.find('"', 1);
    if (close != std::string_view::npos) return std::string{value.substr(1, close - 1)};
  }
  return std::string{value};
}

// A folder such as "C:\" already ends in a separator and gets no second one.
std::string joined(const std::string& folder, std::string_view rest) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + std::string{rest};
  return folder + "\\" + std::string{rest};
}

}  // namespace

std::string file_url(std::string_view path) {
  std::string slashed{path};
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (slashed.starts_with("//")) return "file:" + percent_encoded(slashed);  // a UNC path's server
  if (!slashed.starts_with("/")) slashed.insert(slashed.begin(), '/');       // "C:/..." after file://
  return "file://" + percent_encoded(slashed);
}

std::vector<std::string> app_window_arguments(std::string_view launch_file_url, std::string_view profile_folder) {
  return {"--app=" + std::string{launch_file_url},
          "--user-data-dir=" + std::string{profile_folder},
          "--window-size=" + std::string{kAppWindowSize},
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-sync"};
}

std::vector<std::string> browser_candidates(const BrowserPlaces& places) {
  constexpr std::string_view edge = "Microsoft\\Edge\\Application\\msedge.exe";
  std::vector<std::string> candidates;
  for (const auto& registration : {places.user_registration, places.machine_registration}) {
    // Emptiness is tested after unquoting, so a value of just two quotes is skipped too. Equal
    // registrations are both listed.
    if (registration && !unquoted(*registration).empty()) candidates.push_back(unquoted(*registration));
  }
  for (const auto& folder : {places.program_files_x86, places.program_files}) {
    if (folder && !folder->empty()) candidates.push_back(joined(*folder, edge));
  }
  return candidates;
}

}  // namespace vardel::shell::page_server
