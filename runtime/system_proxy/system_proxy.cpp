/*
 * Switches one or more proxy stores to a local port and puts them back, with one backup file
 * covering all of them. Enabling asks which stores the session uses, saves or completes the
 * backup, then writes the stores one after another. Restoring plans the steps for every store
 * first, writes them, and deletes the backup once all have succeeded. Stores whose table asks for
 * it are read back after writing. A process-wide follower is told before a switch begins and again
 * when the settings are known to be back.
 */
#include "runtime/system_proxy/system_proxy.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/quiet_removal.hpp"
#include "runtime/system_proxy/system_proxy_steps.hpp"
#include "store/file_io.hpp"

namespace vardel::runtime {

namespace {

using platform::ProxySettingsStore;
using platform::ProxyStore;

// A verbatim form wins over the decoded value, because it exists where writing the value would not
// reproduce the original. Without one, an empty value means removal.
std::expected<void, std::string> apply_step(ProxySettingsStore& store, const SettingStep& step) {
  if (step.verbatim) return store.write_verbatim(step.setting, *step.verbatim);
  return step.value ? store.write(step.setting, *step.value) : store.remove(step.setting);
}

std::expected<void, std::string> apply_steps(ProxySettingsStore& store, const std::vector<SettingStep>& steps) {
  for (const auto& step : steps) {
    if (auto done = apply_step(store, step); !done) return std::unexpected(step.failure_prefix + done.error());
  }
  return {};
}

// A store that may take a write and lose it must read back, once the writes are
// flushed, each setting as written.
std::expected<void, std::string> check_kept(const ProxySettingsStore& store, const ProxyStoreTable& table,
                                            const std::vector<SettingStep>& steps) {
  if (!table.read_back_after_writing) return {};
  for (const auto& step : steps) {
    auto now = store.read(step.setting, step.kind);
    // A failed read counts as not kept. A removal step has an empty value, so it passes only when
    // the setting now reads as absent.
    if (!now || *now != step.value) {
      return std::unexpected(step.failure_prefix + "the settings backend did not keep " + std::string(step.setting));
    }
  }
  return {};
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// Works on decoded code points: E2 82 AC has length 3 and payload 2, then becomes 0x82 and 0x20AC,
// which is at least 0x800 and accepted.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Catches what the bit patterns let through: C0 80 decodes to 0 and is overlong, ED A0 80
    // decodes to 0xD800 and is a surrogate.
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_text(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errno_text(errno));
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// What the store holds now, row by row; a setting the switch writes is kept verbatim
// as well when its value would not write it back as it was.
std::expected<StoreBackup, std::string> read_store(ProxyStore kind) {
  auto store = ProxySettingsStore::open_for_reading(kind);
  if (!store) return std::unexpected("failed to read internet settings: " + store.error());
  StoreBackup entry{kind, {}};
  const auto rows = store_table(kind).settings;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto value = store->read(rows[i].setting, rows[i].kind);
    if (!value) return std::unexpected("failed to read internet settings: " + value.error());
    // Each row adds one entry, absent or not, so that the index i means the same row in values, in
    // verbatim and in the table.
    entry.saved.values.push_back(std::move(*value));
    if (!switch_writes(rows[i])) continue;
    auto verbatim = store->read_verbatim(rows[i].setting);
    if (!verbatim) return std::unexpected("failed to read internet settings: " + verbatim.error());
    // The outer star opens the result and the inner one the optional. Rows without a verbatim form
    // get no entry, and their value is used on restore.
    if (*verbatim) entry.saved.verbatim[i] = std::move(**verbatim);
  }
  return entry;
}

std::expected<void, std::string> write_backup(const std::filesystem::path& path, const ProxyBackupFile& file) {
  auto text = encode_backup_file(file);
  if (!text) return std::unexpected("failed to serialize proxy backup: " + text.error());
  // Written through a temporary file and a rename, so that a crash in the middle never
  // leaves a cut-off backup that could not be restored.
  if (auto written = store::write_file_atomically(path, *text); !written) {
    return std::unexpected("failed to write proxy backup: " + written.error());
  }
  return {};
}

// The pointer leads into file.stores and becomes invalid once that vector grows, so it must not be
// kept across a push_back.
StoreBackup* find_store(ProxyBackupFile& file, ProxyStore store) {
  auto found = std::find_if(file.stores.begin(), file.stores.end(),
                            [&](const StoreBackup& entry) { return entry.store == store; });
  return found == file.stores.end() ? nullptr : &*found;
}

// Fills in what an earlier file does not record, from what the store holds now: the
// settings the earlier switch left alone still hold the user's values.
std::expected<bool, std::string> complete(StoreBackup& entry) {
  // False means nothing was missing, which lets save_backup skip rewriting the file.
  if (entry.saved.unrecorded.empty()) return false;
  auto now = read_store(entry.store);
  if (!now) return std::unexpected(now.error());
  for (std::size_t index : entry.saved.unrecorded) {
    // The index is checked against both lists, as the recorded entry and the fresh reading need
    // not be equally long.
    if (index < entry.saved.values.size() && index < now->saved.values.size()) {
      entry.saved.values[index] = now->saved.values[index];
    }
  }
  // Cleared so that the entry counts as complete from now on and a later switch does not take
  // values from the store again.
  entry.saved.unrecorded.clear();
  return true;
}

// Saves what the stores hold unless a backup is there. On Linux a readable backup
// that lacks one of the stores, or some of a store's settings, gets them added from
// what they hold now; what it records already stays. One that cannot be read stays as
// it is.
std::expected<void, std::string> save_backup(const std::filesystem::path& path, const std::vector<ProxyStore>& stores) {
  ProxyBackupFile file;
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    if (kThisBackupFileForm == BackupFileForm::windows) return {};
    auto text = read_text_file(path);
    if (!text) return {};
    auto parsed = parse_backup_file(*text);
    if (!parsed) return {};
    file = std::move(*parsed);
  }
  bool changed = false;
  for (ProxyStore store : stores) {
    // With a file that records only GSettings in a KDE session using both stores, the GSettings
    // entry is kept and kioslaverc is read and appended. An error on any store returns before the
    // file is rewritten.
    if (StoreBackup* recorded = find_store(file, store)) {
      auto completed = complete(*recorded);
      if (!completed) return std::unexpected(completed.error());
      changed = changed || *completed;
      continue;
    }
    auto entry = read_store(store);
    if (!entry) return std::unexpected(entry.error());
    file.stores.push_back(std::move(*entry));
    changed = true;
  }
  // A backup that already covers every store is not written again.
  if (!changed) return {};
  return write_backup(path, file);
}

}  // namespace

// Asks the same function that enabling uses, so the answer covers the stores this session would
// need.
bool system_proxy_supported() { return proxy_stores_for_session().has_value(); }

std::filesystem::path system_proxy_backup_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kSystemProxyBackupFile;
}

bool system_proxy_backup_exists(const std::filesystem::path& runtime_dir) {
  std::error_code error;
  return std::filesystem::exists(system_proxy_backup_path(runtime_dir), error);
}

namespace {

// The function-local static gives the process one follower, created on first use and empty until
// one is set.
SwitchFollower& switch_follower() {
  static SwitchFollower follower;
  return follower;
}

void tell_follower(bool switched) {
  // An empty follower is skipped, since calling an empty function object would fail.
  if (switch_follower()) switch_follower()(switched);
}

// Saves the backup (unless one is there) and switches every store on.
std::expected<void, std::string> switch_on(const std::filesystem::path& runtime_dir,
                                           const std::vector<ProxyStore>& stores, std::uint16_t http_port) {
  // Covers all stores before the first is written. If the second store then fails, the first stays
  // switched, but the file holds what is needed to put both back.
  if (auto saved = save_backup(system_proxy_backup_path(runtime_dir), stores); !saved) return saved;
  for (ProxyStore kind : stores) {
    auto store = ProxySettingsStore::open_for_writing(kind);
    if (!store) return std::unexpected("failed to open internet settings: " + store.error());
    const ProxyStoreTable& table = store_table(kind);
    const auto steps = switch_on_steps(table, http_port);
    if (auto switched = apply_steps(*store, steps); !switched) return switched;
    // Comes before the read-back, which has to see the flushed writes.
    store->notify_changed();
    if (auto kept = check_kept(*store, table, steps); !kept) return kept;
  }
  return {};
}

// Writes the saved settings back and deletes the backup, or switches off without one.
std::expected<void, std::string> put_back(const std::filesystem::path& runtime_dir) {
  const auto backup_path = system_proxy_backup_path(runtime_dir);
  std::optional<ProxyBackupFile> backup;
  if (system_proxy_backup_exists(runtime_dir)) {
    auto text = read_text_file(backup_path);
    if (!text) return std::unexpected("failed to read proxy backup: " + text.error());
    auto parsed = parse_backup_file(*text);
    if (!parsed) return std::unexpected("failed to parse proxy backup: " + parsed.error());
    backup = std::move(*parsed);
  }

  // What to write, store by store.
  std::vector<std::pair<ProxyStore, std::vector<SettingStep>>> plan;
  // With a backup, the stores come from the file and not from the current session, so a backup
  // taken under KDE still restores both of its stores when the user has since logged in to another
  // desktop.
  if (backup) {
    for (const auto& entry : backup->stores) plan.emplace_back(entry.store, restore_steps(entry));
  } else {
    auto stores = proxy_stores_for_session();
    if (!stores) return std::unexpected("failed to open internet settings: " + stores.error());
    for (ProxyStore kind : *stores) plan.emplace_back(kind, switch_off_steps(store_table(kind)));
  }

  // Keeps the stores open so that they can be notified after the backup is gone.
  std::vector<ProxySettingsStore> written;
  for (const auto& [kind, steps] : plan) {
    auto store = ProxySettingsStore::open_for_writing(kind);
    if (!store) return std::unexpected("failed to open internet settings: " + store.error());
    // Any failure in this loop returns with the backup still in place; a later attempt then
    // repeats the whole plan, including stores already written.
    if (auto applied = apply_steps(*store, steps); !applied) return applied;
    if (const ProxyStoreTable& table = store_table(kind); table.read_back_after_writing) {
      // Notified here for the check below and once more in the final loop.
      store->notify_changed();
      if (auto kept = check_kept(*store, table, steps); !kept) return kept;
    }
    written.push_back(std::move(*store));
  }
  // Reached only when every store in the plan was written, and checked where its table asks for
  // it.
  if (backup) common::remove_ignoring_failure(backup_path);
  for (auto& store : written) store.notify_changed();
  return {};
}

}  // namespace

// Replaces the follower set before; an empty one ends the notifications.
void follow_system_proxy_switch(SwitchFollower follower) { switch_follower() = std::move(follower); }

std::expected<void, std::string> enable_system_proxy(const std::filesystem::path& runtime_dir,
                                                     std::uint16_t http_port) {
  auto stores = proxy_stores_for_session();
  if (!stores) return std::unexpected("failed to read internet settings: " + stores.error());
  // Sent before any write, so the follower already knows of the switch when the settings start to
  // change.
  tell_follower(true);
  auto switched = switch_on(runtime_dir, *stores, http_port);
  // A failure without a backup file means that saving stopped before any store was written, so the
  // announcement is taken back. With a file present some stores may be switched, and the follower
  // stays told.
  if (!switched && !system_proxy_backup_exists(runtime_dir)) tell_follower(false);
  return switched;
}

std::expected<void, std::string> restore_system_proxy(const std::filesystem::path& runtime_dir) {
  auto restored = put_back(runtime_dir);
  // Success alone is not enough: deleting the backup may fail without an error, and the follower
  // is told false only once the file is gone.
  if (restored && !system_proxy_backup_exists(runtime_dir)) tell_follower(false);
  return restored;
}

}  // namespace vardel::runtime
