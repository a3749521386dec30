/*
 * Decodes and runs the commands that are called by name. invoke_command finds the row in
 * kCommands, its prepare function turns the JSON arguments into a body with the decoded values
 * bound, and that body then works on the state. An argument error therefore ends the call before a
 * body has run. Bodies change the stored records under the record-file lock and the running
 * processes through the runtime lock, close those scopes, and on success answer with a newly built
 * snapshot.
 */
#include "shell/commands.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "runtime/connection/connection.hpp"
#include "runtime/shares/earlier_gateways.hpp"
#include "runtime/shares/shares.hpp"
#include "runtime/snapshot/snapshot.hpp"
#include "shell/app_state.hpp"
#include "store/rules.hpp"

namespace vardel::shell {

namespace {

using nlohmann::json;
using Body = std::function<CommandAnswer(AppState&)>;

// A decoded call: the body to run, or the host's argument error.
using Prepared = std::expected<Body, std::string>;

// One row of the command table. prepare receives no AppState, so decoding cannot depend on or
// change the program's state; that is left to the body it returns.
struct Command {
  std::string_view name;
  std::string_view failure_prefix;  // for a call that ends by an exception
  Prepared (*prepare)(std::string_view name, const json& args);
};

std::string argument_error(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

// Looks up a required argument and decodes it; a missing key is the decoder's error too.
template <class Decode>
auto required_argument(const json& args, std::string_view key, std::string_view command, Decode decode)
    -> std::expected<typename std::invoke_result_t<Decode, const json&>::value_type, std::string> {
  // Arguments that are not an object count as a missing key: `[]` for save_share answers "invalid
  // args `share` for command `save_share`: missing required key `share`".
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(argument_error(key, command, "missing required key `" + std::string(key) + "`"));
  }
  auto value = decode(args.at(std::string(key)));
  // The decoder's own message gets the same prefix, so callers see one form for missing and
  // undecodable values.
  if (!value) return std::unexpected(argument_error(key, command, value.error()));
  return std::move(*value);
}

// The bodies call this after their lock scopes have closed. It passes on the runtime lock object
// itself, not a lock already held.
CommandAnswer answer_with_snapshot(AppState& state) {
  auto snapshot = runtime::build_snapshot(state.paths, state.runtime);
  if (!snapshot) return std::unexpected(snapshot.error());
  return runtime::to_json(*snapshot);
}

// Replaces the record with the same id in place, or appends it.
template <class Record>
void upsert(std::vector<Record>& records, Record record) {
  // Replacing in place keeps the list order: saving b into a, b, c leaves b second, while a new id
  // d goes last.
  auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == record.id; });
  if (it != records.end()) {
    *it = std::move(record);
  } else {
    records.push_back(std::move(record));
  }
}

// An id that no record carries leaves the list as it was and is no error, so deleting the same
// record twice can still succeed.
template <class Record>
void remove_by_id(std::vector<Record>& records, const std::string& id) {
  std::erase_if(records, [&](const Record& r) { return r.id == id; });
}

// ---- bodies ----

CommandAnswer save_profile(AppState& state, store::ClientProfile profile) {
  // Normalizing comes first so that validation judges the same values that are stored.
  store::normalize_profile(profile);
  if (auto invalid = store::validate_profile(profile)) return std::unexpected(*invalid);
  {
    // One hold of the lock spans loading and saving of both files, so another holder cannot change
    // the records in between and have its change overwritten.
    auto lock = store::lock_record_files();
    auto profiles = store::load_profiles(state.paths);
    if (!profiles) return std::unexpected(profiles.error());
    upsert(*profiles, std::move(profile));
    if (auto saved = store::save_profiles(state.paths, *profiles); !saved) return std::unexpected(saved.error());
    auto settings = store::load_settings(state.paths);
    if (!settings) return std::unexpected(settings.error());
    // The list cannot be empty after the upsert, so front() is valid. The choice falls on the
    // first profile, not on the one just saved: with p1 and p2 stored and nothing selected, saving
    // p3 selects p1.
    if (!settings->selected_profile_id) settings->selected_profile_id = profiles->front().id;
    if (auto saved = store::save_settings(state.paths, *settings); !saved) return std::unexpected(saved.error());
  }
  return answer_with_snapshot(state);
}

CommandAnswer delete_profile(AppState& state, const std::string& profile_id) {
  {
    auto runtime = state.runtime.lock();
    if (!runtime) return std::unexpected(runtime.error());
    // Stops the connection only when it uses the profile being deleted; a helper running for
    // another profile goes on. This comes before the record is removed, so the connection does not
    // outlive its profile.
    if ((*runtime)->helper && (*runtime)->helper->profile_id == profile_id) {
      runtime::stop_runtime(state.paths, state.resource_dir, **runtime);
    }
  }
  {
    auto lock = store::lock_record_files();
    auto profiles = store::load_profiles(state.paths);
    if (!profiles) return std::unexpected(profiles.error());
    remove_by_id(*profiles, profile_id);
    if (auto saved = store::save_profiles(state.paths, *profiles); !saved) return std::unexpected(saved.error());
    auto settings = store::load_settings(state.paths);
    if (!settings) return std::unexpected(settings.error());
    // Works on the list after the removal, so the selection is matched against the profiles that
    // remain.
    store::reconcile_selection(*settings, *profiles);
    if (auto saved = store::save_settings(state.paths, *settings); !saved) return std::unexpected(saved.error());
  }
  return answer_with_snapshot(state);
}

CommandAnswer set_selected_profile(AppState& state, const std::optional<std::string>& profile_id) {
  {
    auto lock = store::lock_record_files();
    auto profiles = store::load_profiles(state.paths);
    if (!profiles) return std::unexpected(profiles.error());
    auto settings = store::load_settings(state.paths);
    if (!settings) return std::unexpected(settings.error());
    // No id skips the check and clears the selection. A given id is looked up under the same lock
    // that covers the save, so the profile cannot be removed by another holder between the two.
    if (profile_id && std::none_of(profiles->begin(), profiles->end(),
                                   [&](const store::ClientProfile& p) { return p.id == *profile_id; })) {
      return std::unexpected(std::string("selected profile does not exist"));
    }
    settings->selected_profile_id = profile_id;
    if (auto saved = store::save_settings(state.paths, *settings); !saved) return std::unexpected(saved.error());
  }
  return answer_with_snapshot(state);
}

// A gateway an earlier run left serving the share would go on with the old settings:
// it ends. This run's own gateway of the share keeps serving until the share is
// stopped and started again.
std::expected<void, std::string> end_earlier_gateway_unless_running(AppState& state, const std::string& share_id) {
  // The lock is held from the test to the end of the function, so the answer about running_shares
  // still holds when the earlier gateway is ended. It also covers reading the live child
  // processes.
  auto runtime = state.runtime.lock();
  if (!runtime) return std::unexpected(runtime.error());
  if ((*runtime)->running_shares.contains(share_id)) return {};
  runtime::end_earlier_gateway(state.paths, state.resource_dir, share_id, runtime::live_child_pids(**runtime));
  return {};
}

CommandAnswer save_share(AppState& state, store::SharedProxy share) {
  if (auto invalid = store::validate_share(share)) return std::unexpected(*invalid);
  // Copied now because the share is moved into the list below, while its id is needed again
  // afterwards.
  const std::string share_id = share.id;
  {
    auto lock = store::lock_record_files();
    auto shares = store::load_shares(state.paths);
    if (!shares) return std::unexpected(shares.error());
    upsert(*shares, std::move(share));
    if (auto saved = store::save_shares(state.paths, *shares); !saved) return std::unexpected(saved.error());
  }
  // Runs after the save, and outside the record-file lock, so the old gateway is ended once the
  // new settings are stored.
  if (auto ended = end_earlier_gateway_unless_running(state, share_id); !ended) return std::unexpected(ended.error());
  return answer_with_snapshot(state);
}

CommandAnswer delete_share(AppState& state, const std::string& share_id) {
  {
    auto runtime = state.runtime.lock();
    if (!runtime) return std::unexpected(runtime.error());
    // The gateway is stopped while its record still exists; the record goes in a second step under
    // the other lock.
    runtime::stop_share_gateway(state.paths, state.resource_dir, **runtime, share_id);
  }
  {
    auto lock = store::lock_record_files();
    auto shares = store::load_shares(state.paths);
    if (!shares) return std::unexpected(shares.error());
    remove_by_id(*shares, share_id);
    if (auto saved = store::save_shares(state.paths, *shares); !saved) return std::unexpected(saved.error());
  }
  return answer_with_snapshot(state);
}

CommandAnswer set_connection_mode(AppState& state, store::ConnectionMode mode) {
  {
    auto lock = store::lock_record_files();
    auto settings = store::load_settings(state.paths);
    if (!settings) return std::unexpected(settings.error());
    // The mode is only stored: this body neither stops nor starts a connection.
    settings->connection_mode = mode;
    if (auto saved = store::save_settings(state.paths, *settings); !saved) return std::unexpected(saved.error());
  }
  return answer_with_snapshot(state);
}

CommandAnswer connect(AppState& state) {
  // Receives the lock object without this function holding it, unlike stop_runtime below, which is
  // given the already locked state.
  if (auto connected = runtime::connect_runtime(state.paths, state.resource_dir, state.runtime); !connected) {
    return std::unexpected(connected.error());
  }
  return answer_with_snapshot(state);
}

CommandAnswer disconnect(AppState& state) {
  {
    auto runtime = state.runtime.lock();
    if (!runtime) return std::unexpected(runtime.error());
    // Called without asking whether anything is connected, so a disconnect is also accepted when
    // idle, as happens when the session closes.
    runtime::stop_runtime(state.paths, state.resource_dir, **runtime);
  }
  return answer_with_snapshot(state);
}

// ---- argument decoding ----

std::expected<std::string, std::string> decode_id(const json& value, std::string_view key) {
  return store::decode_text(value, key);
}

// The arguments are ignored, so load_snapshot cannot fail in decoding. The snapshot function
// itself serves as the body.
Prepared prepare_without_args(std::string_view, const json&) { return Body(answer_with_snapshot); }

Prepared prepare_save_profile(std::string_view name, const json& args) {
  auto profile = required_argument(args, "profile", name, [](const json& v) { return store::decode_profile(v); });
  if (!profile) return std::unexpected(profile.error());
  // The body owns the decoded profile and does not refer back to the JSON. Its capture is const
  // inside the lambda, so save_profile gets a copy that it may normalize and move from.
  return Body([profile = std::move(*profile)](AppState& state) { return save_profile(state, profile); });
}

Prepared prepare_delete_profile(std::string_view name, const json& args) {
  auto id = required_argument(args, "profileId", name, [](const json& v) { return decode_id(v, "profileId"); });
  if (!id) return std::unexpected(id.error());
  return Body([id = std::move(*id)](AppState& state) { return delete_profile(state, id); });
}

Prepared prepare_set_selected_profile(std::string_view name, const json& args) {
  std::optional<std::string> id;
  // A missing key, a null value and arguments that are not an object all mean no selection:
  // `{"profileId": null}` and `{}` both clear it. Any other value must decode as an id, or the
  // call ends with an argument error.
  if (args.is_object() && args.contains("profileId") && !args.at("profileId").is_null()) {
    auto decoded = required_argument(args, "profileId", name, [](const json& v) { return decode_id(v, "profileId"); });
    if (!decoded) return std::unexpected(decoded.error());
    id = std::move(*decoded);
  }
  return Body([id = std::move(id)](AppState& state) { return set_selected_profile(state, id); });
}

Prepared prepare_save_share(std::string_view name, const json& args) {
  auto share = required_argument(args, "share", name, [](const json& v) { return store::decode_share(v); });
  if (!share) return std::unexpected(share.error());
  return Body([share = std::move(*share)](AppState& state) { return save_share(state, share); });
}

Prepared prepare_delete_share(std::string_view name, const json& args) {
  auto id = required_argument(args, "shareId", name, [](const json& v) { return decode_id(v, "shareId"); });
  if (!id) return std::unexpected(id.error());
  return Body([id = std::move(*id)](AppState& state) { return delete_share(state, id); });
}

Prepared prepare_set_connection_mode(std::string_view name, const json& args) {
  auto mode =
      required_argument(args, "mode", name, [](const json& v) { return store::decode_connection_mode(v, "mode"); });
  if (!mode) return std::unexpected(mode.error());
  return Body([mode = *mode](AppState& state) { return set_connection_mode(state, mode); });
}

// Takes no arguments from the call: the mode and the profile are not passed in here.
Prepared prepare_connect(std::string_view, const json&) { return Body(connect); }

Prepared prepare_disconnect(std::string_view, const json&) { return Body(disconnect); }

Prepared prepare_start_share(std::string_view name, const json& args) {
  auto id = required_argument(args, "shareId", name, [](const json& v) { return decode_id(v, "shareId"); });
  if (!id) return std::unexpected(id.error());
  // The return type is spelled out because the two return statements have different types, from
  // which the compiler could not deduce one.
  return Body([id = std::move(*id)](AppState& state) -> CommandAnswer {
    if (auto started = runtime::start_share(state.paths, state.resource_dir, state.runtime, id); !started) {
      return std::unexpected(started.error());
    }
    return answer_with_snapshot(state);
  });
}

Prepared prepare_stop_share(std::string_view name, const json& args) {
  auto id = required_argument(args, "shareId", name, [](const json& v) { return decode_id(v, "shareId"); });
  if (!id) return std::unexpected(id.error());
  return Body([id = std::move(*id)](AppState& state) -> CommandAnswer {
    // Passes the runtime lock object on unheld, whereas delete_share locks first and calls
    // stop_share_gateway with the locked state.
    if (auto stopped = runtime::stop_share(state.paths, state.resource_dir, state.runtime, id); !stopped) {
      return std::unexpected(stopped.error());
    }
    return answer_with_snapshot(state);
  });
}

// The row order is the order command_names reports. Names must be unique, since the lookup takes
// the first match. The size must equal the number of rows: a surplus row does not compile, but a
// missing one would leave an entry with an empty name and a null prepare pointer.
constexpr std::array<Command, 11> kCommands{{
    {"load_snapshot", "snapshot task failed: ", prepare_without_args},
    {"save_profile", "save_profile task failed: ", prepare_save_profile},
    {"delete_profile", "delete_profile task failed: ", prepare_delete_profile},
    {"set_selected_profile", "set_selected_profile task failed: ", prepare_set_selected_profile},
    {"save_share", "save_share task failed: ", prepare_save_share},
    {"delete_share", "delete_share task failed: ", prepare_delete_share},
    {kSetConnectionModeCommand, "set_connection_mode task failed: ", prepare_set_connection_mode},
    {kConnectCommand, "connect task failed: ", prepare_connect},
    {kDisconnectCommand, "disconnect task failed: ", prepare_disconnect},
    {"start_share", "start_share task failed: ", prepare_start_share},
    {"stop_share", "stop_share task failed: ", prepare_stop_share},
}};

// Derived from the table at compile time, so a new row needs no second list to be kept in step.
constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

// The span points into a constant with static storage, so callers may keep it for as long as the
// program runs.
std::span<const std::string_view> command_names() { return kNames; }

CommandAnswer invoke_command(AppState& state, std::string_view name, const nlohmann::json& args) {
  auto command = std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == name; });
  if (command == kCommands.end()) return std::unexpected("unknown command `" + std::string(name) + "`");
  // Decoding happens completely before the body is called, so a refused argument leaves the
  // records and the runtime untouched.
  Prepared body = command->prepare(command->name, args);
  if (!body) return std::unexpected(body.error());
  return (*body)(state);
}

std::string command_failure(std::string_view name, std::string_view cause) {
  auto command = std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == name; });
  // An unknown name still gets a readable text. With the cause "disk full", load_snapshot gives
  // "snapshot task failed: disk full", and an unlisted name foo gives "foo task failed: disk
  // full".
  std::string text = command != kCommands.end() ? std::string(command->failure_prefix)
                                                : std::string(name) + " task failed: ";
  return text + std::string(cause);
}

}  // namespace vardel::shell
