/*
 * Checks how profiles, shares and settings are saved and loaded, how the storage folders are
 * chosen, and what becomes of temporary files left by a writer that died. The record tests share
 * one data root per test and put broken content in place by hand before loading it. The layout
 * tests hand resolve_storage_paths a made-up environment, while the later tests start this same
 * binary as a child that prints its paths, saves in a loop or sleeps. Those tests therefore need
 * the program's own main with its child modes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "store/file_io.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/records.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::store {
namespace {

namespace fs = std::filesystem;
using vardel::test_support::DataRoot;
using vardel::test_support::native;
using vardel::test_support::read_file;
using vardel::test_support::sample_profile;
using vardel::test_support::sample_share;
using vardel::test_support::TempDir;
using vardel::test_support::write_file;

// With start position 0, rfind can only match at index 0, so the rest of a long text is not
// searched. An empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// GoogleTest builds a new fixture object for each test, so every test gets its own folders and
// leaves nothing behind for the next one.
class RecordFiles : public ::testing::Test {
 protected:
  DataRoot root;
  // Must stay below root: members are initialised in declaration order, and this one copies from
  // root.
  StoragePaths paths = root.paths();
};

TEST_F(RecordFiles, MissingFilesReadAsEmptyAndDefaultsWithoutCreatingAnything) {
  auto profiles = load_profiles(paths);
  auto shares = load_shares(paths);
  auto settings = load_settings(paths);
  // Checked fatally because the lines below dereference all three results.
  ASSERT_TRUE(profiles && shares && settings);
  EXPECT_TRUE(profiles->empty());
  EXPECT_TRUE(shares->empty());
  EXPECT_EQ(*settings, PersistedSettings{});
  // Falling back to defaults must not write them, so the folder is still empty after three loads.
  EXPECT_TRUE(fs::is_empty(paths.config_dir));
}

TEST_F(RecordFiles, SavedRecordsReadBackInStoredOrderAndPrettyPrinted) {
  // The ids run b, a on purpose: a save or load that sorted the records would fail the comparison.
  std::vector<ClientProfile> profiles{sample_profile("b", "B"), sample_profile("a", "A")};
  ASSERT_TRUE(save_profiles(paths, profiles));
  auto loaded = load_profiles(paths);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, profiles);
  std::string text = read_file(paths.profiles_file);
  // Fixes the two-space indent and the key order at the start of a record, which a comparison of
  // loaded records alone would not notice.
  EXPECT_TRUE(starts_with(text, "[\n  {\n    \"id\": \"b\",\n    \"helperPeerId\": \"desk\",\n")) << text;
  // The text ends at the bracket, with no newline after it.
  EXPECT_EQ(text.back(), ']');

  ASSERT_TRUE(save_shares(paths, {}));
  // An empty list is still written as a file, two characters long, rather than leaving the file
  // absent.
  EXPECT_EQ(read_file(paths.shares_file), "[]");
  ASSERT_TRUE(save_shares(paths, {sample_share("s")}));
  EXPECT_EQ(load_shares(paths)->front(), sample_share("s"));

  PersistedSettings settings{"a", ConnectionMode::system};
  ASSERT_TRUE(save_settings(paths, settings));
  EXPECT_EQ(*load_settings(paths), settings);
  // Compared in full, so key names, key order, indent and the spelling of the mode are all part of
  // the stored format.
  EXPECT_EQ(read_file(paths.settings_file), "{\n  \"selectedProfileId\": \"a\",\n  \"connectionMode\": \"system\"\n}");
}

TEST_F(RecordFiles, LoadingRepairsProfilesWithoutWritingThemBack) {
  // Lacks helperPeerId, has both ports at 0 and a batch size of 65536. These are the four things
  // the load is expected to repair.
  std::string stored = R"([{"id":"p","name":"n","brokerBaseUrl":"u","clientToken":"t","verifyTls":true,
    "http2Ctl":false,"http2Data":false,"httpPort":0,"socksPort":0,"httpTimeoutSeconds":5,"flushDelaySeconds":1,
    "idleRepollCtlSeconds":1,"idleRepollDataSeconds":1,"traceEnabled":false,"maxBatchBytes":65536}])";
  write_file(paths.profiles_file, stored);
  auto loaded = load_profiles(paths);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->front().http_port, 28167);
  EXPECT_EQ(loaded->front().socks_port, 21167);
  // The missing helper id is built from the profile's own id: "p" gives "vardel-desktop-p".
  EXPECT_EQ(loaded->front().helper_peer_id, "vardel-desktop-p");
  // The stored 65536 comes back as 0, while the file keeps 65536.
  EXPECT_EQ(loaded->front().max_batch_bytes, 0u);
  // The repair lives in the returned records only; the file must stay the same byte for byte.
  EXPECT_EQ(read_file(paths.profiles_file), stored);
}

// One row of the table below: the bad content and the start of the message it must lead to.
struct BadFileCase {
  const char* label;
  const char* content;
  const char* message_tail;  // after the prefix; empty: only the prefix is checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadFileCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.label; }

// Joins the fixture's folders with the table row, so the test body can use both paths and
// GetParam.
class BrokenProfilesFile : public RecordFiles, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BrokenProfilesFile, FailsToParseWithPathAndDecoderMessage) {
  write_file(paths.profiles_file, GetParam().content);
  auto loaded = load_profiles(paths);
  ASSERT_FALSE(loaded) << GetParam().label;
  std::string prefix = "failed to parse " + native(paths.profiles_file) + ": ";
  EXPECT_TRUE(starts_with(loaded.error(), prefix)) << loaded.error();
  // Comparing the position with 0 checks only how the rest begins, so the parser may go on with
  // its own details. An empty tail is found at 0 too and so passes.
  EXPECT_EQ(loaded.error().substr(prefix.size()).find(GetParam().message_tail), 0u) << loaded.error();
}

// Zero bytes and the truncated text are refused by the JSON parser itself, hence its exception id.
// The other two are valid JSON of the wrong shape and get the store's own wording. CaseLabel turns
// a label such as "zero bytes" into the test name zero_bytes, so labels must stay distinct after
// that change.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenProfilesFile,
    ::testing::Values(BadFileCase{"zero bytes", "", "[json.exception.parse_error.101]"},
                      BadFileCase{"single object", R"({"id":"x"})", "invalid type: expected an array of profiles"},
                      BadFileCase{"truncated", "[{\"id\": \"x\",", "[json.exception.parse_error.101]"},
                      BadFileCase{"element without name", R"([{"id":"x"}])", "missing field `name` at index 0"}),
    vardel::test_support::CaseLabel());

TEST_F(RecordFiles, BrokenSharesAndSettingsFilesNameTheirProblem) {
  // Valid JSON, but an object where an array is expected.
  write_file(paths.shares_file, "{}");
  auto shares = load_shares(paths);
  ASSERT_FALSE(shares);
  EXPECT_EQ(shares.error(), "failed to parse " + native(paths.shares_file) + ": invalid type: expected an array of shares");

  // The null profile id is not what the message complains about; only the absent connectionMode
  // is. Settings messages also leave out the path, unlike those for profiles and shares.
  write_file(paths.settings_file, R"({"selectedProfileId": null})");
  auto settings = load_settings(paths);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "failed to parse settings: missing field `connectionMode`");

  // An empty file is an error, whereas a missing one gives defaults.
  write_file(paths.settings_file, "");
  settings = load_settings(paths);
  ASSERT_FALSE(settings);
  EXPECT_TRUE(starts_with(settings.error(), "failed to parse settings: [json.exception.parse_error.101]"));
}

TEST_F(RecordFiles, UnreadableFilesFailToRead) {
  // A directory where the file belongs cannot be read as a file.
  fs::create_directory(paths.profiles_file);
  // Both folders are put in place before the first load, so each load meets a path that exists but
  // has no text to give.
  fs::create_directory(paths.settings_file);
  auto profiles = load_profiles(paths);
  ASSERT_FALSE(profiles);
  EXPECT_TRUE(starts_with(profiles.error(), "failed to read " + native(paths.profiles_file) + ": ")) << profiles.error();
  // Longer than the prefix means that some cause follows the colon. Its wording comes from the
  // system, so it is not compared.
  EXPECT_GT(profiles.error().size(), ("failed to read " + native(paths.profiles_file) + ": ").size());
  auto settings = load_settings(paths);
  ASSERT_FALSE(settings);
  EXPECT_TRUE(starts_with(settings.error(), "failed to read settings: ")) << settings.error();
}

// Bytes that are not UTF-8 are not text: reading them fails, before any parsing.
TEST_F(RecordFiles, FilesThatAreNotUtf8FailToRead) {
  // Shared by all three messages, which differ only in what stands before it.
  const std::string expected_cause = ": stream did not contain valid UTF-8";
  for (const fs::path* file : {&paths.profiles_file, &paths.shares_file}) {
    // The byte FF occurs nowhere in valid UTF-8. The brackets and quotes around it are sound JSON,
    // so only the encoding is wrong.
    write_file(*file, "[\"\xFF\"]");
  }
  // C3 opens a two-byte sequence, but 28 is a plain "(" and not a continuation byte. Both required
  // keys are present, so no other complaint can come first.
  write_file(paths.settings_file, "{\"selectedProfileId\": \"\xC3\x28\", \"connectionMode\": \"proxy\"}");
  auto profiles = load_profiles(paths);
  ASSERT_FALSE(profiles);
  EXPECT_EQ(profiles.error(), "failed to read " + native(paths.profiles_file) + expected_cause);
  auto shares = load_shares(paths);
  ASSERT_FALSE(shares);
  EXPECT_EQ(shares.error(), "failed to read " + native(paths.shares_file) + expected_cause);
  auto settings = load_settings(paths);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "failed to read settings" + expected_cause);
}

TEST_F(RecordFiles, WriteFailuresNameThePathAndLeaveNoTemporaryFiles) {
  fs::remove_all(paths.config_dir);  // the directory is not created again by a save
  auto saved = save_profiles(paths, {sample_profile("a", "A")});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(starts_with(saved.error(), "failed to write " + native(paths.profiles_file) + ": ")) << saved.error();
  // The failed save must not have brought the folder back.
  EXPECT_FALSE(fs::exists(paths.config_dir));

  fs::create_directories(paths.config_dir);
  fs::create_directory(paths.shares_file);  // a directory cannot be replaced by a file
  auto shares = save_shares(paths, {});
  ASSERT_FALSE(shares);
  EXPECT_TRUE(starts_with(shares.error(), "failed to write " + native(paths.shares_file) + ": ")) << shares.error();
  // Lists whatever the failed save left. Only the obstructing folder may remain, so a temporary
  // file still lying there would show up as a second entry.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(paths.config_dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"shares.json"});
}

TEST_F(RecordFiles, SerializeFailureLeavesTheFileUntouched) {
  ASSERT_TRUE(save_profiles(paths, {sample_profile("a", "A")}));
  std::string before = read_file(paths.profiles_file);
  // The FF byte cannot be written as JSON text, so the save has to stop at serializing, before the
  // good file from the first save is replaced.
  auto saved = save_profiles(paths, {sample_profile("a", "bad \xFF text")});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(starts_with(saved.error(), "failed to serialize " + native(paths.profiles_file) + ": ")) << saved.error();
  // Compared as bytes with the content of the first save, not merely loaded again.
  EXPECT_EQ(read_file(paths.profiles_file), before);
}

#ifndef _WIN32
TEST_F(RecordFiles, SecretsAreKeptPrivateToTheUser) {
  ASSERT_TRUE(save_profiles(paths, {sample_profile("a", "A")}));
  ASSERT_TRUE(save_shares(paths, {sample_share("s")}));
  ASSERT_TRUE(save_settings(paths, {}));
  // Read and write for the owner alone, mode 0600. The mask with perms::all drops bits outside the
  // ordinary permissions before comparing.
  for (const auto& file : {paths.profiles_file, paths.shares_file, paths.settings_file}) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  // Folders need the execute bit to be entered, so they are 0700. The last entry is the folder
  // above the configuration folder, which must be closed to others as well.
  for (const auto& dir : {paths.config_dir, paths.runtime_dir, paths.logs_dir, paths.config_dir.parent_path()}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
}
#endif

// ---- layout ----

struct LayoutFixture : ::testing::Test {
  TempDir temp;
  fs::path exe_dir() const { return temp.path() / "app"; }
  fs::path roaming() const { return temp.path() / "roaming"; }
  fs::path local() const { return temp.path() / "local"; }
  // Creates only the executable's folder. The roaming and local folders are left out, so the
  // standard layout has to create its whole path.
  void SetUp() override { fs::create_directories(exe_dir()); }
  // The two folder callbacks capture this, so the result must not be used after the fixture is
  // gone. The named executable file does not exist; only the folder around it counts here.
  StorageEnvironment environment(std::optional<std::string> variable) const {
    return StorageEnvironment{std::move(variable), exe_dir() / "desktop-shell",
                              [this] { return std::expected<fs::path, std::string>(roaming()); },
                              [this] { return std::expected<fs::path, std::string>(local()); }};
  }
};

TEST_F(LayoutFixture, ForcedPortableLayoutCreatesTheDataRootBesideTheExecutable) {
  // The spaces and the capital letter are part of the test: " Yes " must count as yes.
  auto paths = resolve_storage_paths(environment(" Yes "));
  ASSERT_TRUE(paths) << paths.error();
  fs::path root = exe_dir() / "portable-data";
  EXPECT_EQ(paths->config_dir, root / "config");
  EXPECT_EQ(paths->runtime_dir, root / "runtime");
  EXPECT_EQ(paths->logs_dir, root / "vardel-logs");
  EXPECT_EQ(paths->profiles_file, root / "config" / "profiles.json");
  EXPECT_EQ(paths->shares_file, root / "config" / "shares.json");
  EXPECT_EQ(paths->settings_file, root / "config" / "settings.json");
  for (const auto& dir : {paths->config_dir, paths->runtime_dir, paths->logs_dir}) EXPECT_TRUE(fs::is_directory(dir));
  // Resolving the paths creates folders, not record files.
  EXPECT_FALSE(fs::exists(paths->profiles_file));
}

TEST_F(LayoutFixture, MarkersBesideTheExecutableSelectThePortableLayout) {
  for (const char* marker : {"vardel-portable", "portable-data"}) {
    // A new folder for each marker, since resolving creates portable-data beside the executable,
    // and that is a marker in its own right. In a shared folder a second marker would pass for the
    // wrong reason.
    TempDir fresh;
    // The variable says no, so only the marker can select the portable layout.
    StorageEnvironment env = environment("0");
    env.executable = fresh.path() / "desktop-shell";
    write_file(fresh.path() / marker, "");
    // write_file has just made an empty file under either name. For portable-data it is swapped
    // for a folder, because the layout puts its own folders inside.
    if (std::string(marker) == "portable-data") fs::remove(fresh.path() / marker), fs::create_directory(fresh.path() / marker);
    auto paths = resolve_storage_paths(env);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->config_dir, fresh.path() / "portable-data" / "config") << marker;
  }
}

TEST_F(LayoutFixture, StandardLayoutUsesTheUserFoldersAndTheIdentifier) {
  // An unset variable and one that says no must lead to the same layout.
  for (std::optional<std::string> variable : {std::optional<std::string>{}, std::optional<std::string>{"false"}}) {
    auto paths = resolve_storage_paths(environment(variable));
    ASSERT_TRUE(paths) << paths.error();
    // The standard layout has no config folder below the identifier, unlike the portable one; the
    // record files lie directly in it.
    EXPECT_EQ(paths->config_dir, roaming() / "app.vardel.desktop");
    EXPECT_EQ(paths->runtime_dir, local() / "app.vardel.desktop" / "runtime");
    EXPECT_EQ(paths->logs_dir, local() / "app.vardel.desktop" / "vardel-logs");
    EXPECT_EQ(paths->settings_file, roaming() / "app.vardel.desktop" / "settings.json");
    EXPECT_TRUE(fs::is_directory(paths->logs_dir));
  }
  // Without an executable path even a forcing value falls back to the standard layout.
  StorageEnvironment env = environment("1");
  env.executable = std::unexpected(std::string("no executable"));
  auto paths = resolve_storage_paths(env);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->config_dir, roaming() / "app.vardel.desktop");
}

TEST_F(LayoutFixture, FolderAndDirectoryFailuresStopWithTheirTexts) {
  StorageEnvironment env = environment(std::nullopt);
  // Only this lookup fails; the local one still works, so the message must come from the roaming
  // folder.
  env.roaming_folder = [] { return std::expected<fs::path, std::string>(std::unexpected("no roaming")); };
  EXPECT_EQ(resolve_storage_paths(env).error(), "failed to resolve config dir: no roaming");

  // Built afresh, so the failing callback from above does not carry over.
  env = environment(std::nullopt);
  env.local_folder = [] { return std::expected<fs::path, std::string>(std::unexpected("no local")); };
  EXPECT_EQ(resolve_storage_paths(env).error(), "failed to resolve local data dir: no local");

  // A file in the way of the configuration directory.
  fs::create_directories(roaming());
  // A plain file under the name the configuration folder needs, so creating that folder must fail.
  write_file(roaming() / "app.vardel.desktop", "in the way");
  auto paths = resolve_storage_paths(environment(std::nullopt));
  ASSERT_FALSE(paths);
  std::string prefix = "failed to create " + native(roaming() / "app.vardel.desktop") + ": ";
  EXPECT_TRUE(starts_with(paths.error(), prefix)) << paths.error();
  EXPECT_GT(paths.error().size(), prefix.size());
  EXPECT_FALSE(fs::exists(local() / "app.vardel.desktop")) << "later directories are not created";
}

// The real program reads VARDEL_PORTABLE and looks beside its own executable: run a
// copy of this test binary from a fresh folder in its child mode.
class RealEnvironment : public ::testing::Test {
 protected:
  // Copies this binary into the folder, starts the copy and returns the lines it printed. The copy
  // matters because the program looks for markers beside its own executable. Checks here are
  // EXPECT, as a fatal ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> run_copy(const fs::path& folder, std::vector<std::pair<std::string, std::string>> env) {
    auto self = platform::executable_path();
    EXPECT_TRUE(self);
    fs::path copy = folder / self->filename();
    fs::copy_file(*self, copy, fs::copy_options::overwrite_existing);
    auto output_path = temp.path() / "child-output.txt";
    // The output file is opened for appending, so text from an earlier run would otherwise come
    // first.
    fs::remove(output_path);
    auto output = platform::OutputFile::open_for_append(output_path);
    EXPECT_TRUE(output);
    platform::SpawnRequest launch{copy.string(), {"--print-storage-paths"}, std::nullopt, std::move(env), &*output, nullptr};
    auto child = platform::spawn_child(launch);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return {};
    // Waits for the child to end before reading, so the text is complete.
    child->wait();
    std::vector<std::string> lines;
    std::string text = read_file(output_path);
    // Splits at newlines and accepts a last line without one. For "a\r\nb" the first round takes
    // "a\r", drops the carriage return and goes on at 3; the second takes "b" and sets start to 5,
    // past the end.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }
  TempDir temp;
};

TEST_F(RealEnvironment, PortableVariableIsTrimmedAndCaseInsensitive) {
  fs::path folder = temp.path() / "bin";
  fs::create_directories(folder);
  auto lines = run_copy(folder, {{"VARDEL_PORTABLE", " Yes "}});
  fs::path root = folder / "portable-data";
  // Must be fatal, because the lines are indexed next. On failure the first line is shown, which
  // may hold the child's message.
  ASSERT_EQ(lines.size(), 3u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(fs::path(lines[0]), root / "config");
  EXPECT_EQ(fs::path(lines[1]), root / "runtime");
  EXPECT_EQ(fs::path(lines[2]), root / "vardel-logs");
  // The child creates the folders it prints, not just their names.
  EXPECT_TRUE(fs::is_directory(root / "vardel-logs"));
}

TEST_F(RealEnvironment, MarkerWinsOverAVariableThatSaysNo) {
  fs::path folder = temp.path() / "bin";
  fs::create_directories(folder);
  // The marker counts by its presence; its content is empty.
  write_file(folder / "vardel-portable", "");
  auto lines = run_copy(folder, {{"VARDEL_PORTABLE", "0"}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(fs::path(lines[0]), folder / "portable-data" / "config");
}

#ifndef _WIN32
TEST_F(RealEnvironment, StandardLayoutFollowsTheXdgFolders) {
  fs::path folder = temp.path() / "bin";
  fs::create_directories(folder);
  // "off" rules out the portable layout, and the two XDG variables point at folders inside the
  // temporary one, so the child stays out of the user's own.
  auto lines = run_copy(folder, {{"VARDEL_PORTABLE", "off"},
                                 {"XDG_CONFIG_HOME", (temp.path() / "cfg").string()},
                                 {"XDG_DATA_HOME", (temp.path() / "data").string()}});
  ASSERT_EQ(lines.size(), 3u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(fs::path(lines[0]), temp.path() / "cfg" / "app.vardel.desktop");
  EXPECT_EQ(fs::path(lines[1]), temp.path() / "data" / "app.vardel.desktop" / "runtime");
  EXPECT_EQ(fs::path(lines[2]), temp.path() / "data" / "app.vardel.desktop" / "vardel-logs");
  // Choosing the standard layout must not leave a portable folder, which would be taken as a
  // marker on the next start.
  EXPECT_FALSE(fs::exists(folder / "portable-data"));
}

#endif

// A child of this test binary in one of its helper modes (see main.cpp); killed and
// waited for when it goes, whatever the test's assertions did.
class OwnChild {
 public:
  // Reports failures by exception, since fatal assertions cannot be used in a constructor.
  explicit OwnChild(std::vector<std::string> arguments) {
    auto self = platform::executable_path();
    if (!self) throw std::runtime_error(self.error());
    auto child = platform::spawn_child(platform::SpawnRequest{.program = self->string(), .arguments = arguments});
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
  }
  ~OwnChild() { end(); }
  // Still callable after end(), because child_ keeps its object; the tests look for the temporary
  // files of a writer already killed.
  std::uint32_t pid() const { return child_->pid(); }
  // May be called more than once: a known exit code means there is nothing left to stop, so the
  // destructor does no harm after an explicit call.
  void end() {
    if (!child_ || child_->exit_code()) return;
    (void)child_->terminate();
    // The process must be gone before this returns, since callers then treat its pid as that of an
    // ended writer.
    child_->wait();
  }

 private:
  std::optional<platform::ChildProcess> child_;
};


#ifndef _WIN32
std::vector<std::string> temporaries_of(const fs::path& dir, std::uint32_t pid) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // The dots on both sides keep a short pid from matching inside a longer one: ".43." is not
    // found in "profiles.json.4321.0.tmp".
    if (name.find("." + std::to_string(pid) + ".") != std::string::npos && name.ends_with(".tmp")) {
      found.push_back(name);
    }
  }
  return found;
}

// A writer killed at any moment leaves the old content or the new, never a torn file;
// the temporary file it may leave goes with the next save.
TEST(AtomicWrites, AKilledWriterNeverLeavesAFileThatFailsToParse) {
  DataRoot root;
  const StoragePaths& paths = root.paths();
  for (int round = 0; round < 5; ++round) {
    // Removes the last round's records, which would otherwise satisfy the wait before the new
    // writer has saved anything.
    fs::remove(paths.profiles_file);
    OwnChild writer({"--save-forever", root.data_root().string()});
    // Let it get going (a different number of saves each round): wait until the file
    // shows that many records, however slowly a busy machine lets it run.
    const std::size_t wanted = 3 + 37 * static_cast<std::size_t>(round);
    std::string failure;
    bool reached = vardel::test_support::eventually(
        [&] {
          // Each poll reads the file while the writer is replacing it, so torn content would be
          // caught here as well as after the kill. Until the first save the file is missing and
          // loads as an empty list.
          auto seen = load_profiles(paths);
          if (!seen) failure = seen.error();
          // A failed load ends the wait at once instead of running into the two minutes. The
          // failure text is then checked first.
          return !seen || seen->size() >= wanted;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(reached) << "the writer never saved " << wanted << " profiles";
    // Ends the writer without warning, wherever it is in a save.
    writer.end();
    auto loaded = load_profiles(paths);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->empty());
    // Saves the same records again, only to set off the clean-up of the dead writer's temporary
    // files.
    ASSERT_TRUE(save_profiles(paths, *loaded));
    EXPECT_EQ(temporaries_of(paths.config_dir, writer.pid()), std::vector<std::string>{});
  }
}

#endif

TEST(TemporaryFiles, TheWriterIsReadFromTheName) {
  // An accepted name is the file's own name, the writer's pid, a counter and "tmp", joined by
  // dots: profiles.json.4321.0.tmp gives 4321. No writer is read when the pid is 0, empty, not a
  // number or too large for 32 bits, when the counter is missing or not a number, or when the
  // ending or the file name differs.
  struct Case {
    const char* name;
    std::optional<std::uint32_t> writer;
  } cases[] = {
      {"profiles.json.4321.0.tmp", 4321},     {"profiles.json.1.17.tmp", 1},
      {"profiles.json.4321.tmp", std::nullopt}, {"profiles.json.4321.x.tmp", std::nullopt},
      {"profiles.json.x.0.tmp", std::nullopt},  {"profiles.json.0.0.tmp", std::nullopt},
      {"profiles.json.99999999999.0.tmp", std::nullopt}, {"profiles.json..0.tmp", std::nullopt},
      {"profiles.json.4321.0.bak", std::nullopt}, {"shares.json.4321.0.tmp", std::nullopt},
      {"profiles.json", std::nullopt},         {"xprofiles.json.4321.0.tmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_file_writer(c.name, "profiles.json"), c.writer) << c.name;
}

// Another instance may be saving the same file right now: only the temporary files of
// writers that no longer run go.
TEST(TemporaryFiles, ThoseOfEndedWritersGoWithTheNextSaveThoseOfRunningOnesStay) {
  DataRoot root;
  const StoragePaths& paths = root.paths();
  std::uint32_t ended_pid = 0;
  {
    // The inner block ends this child and waits for it, so afterwards ended_pid is the number of a
    // process that has stopped.
    OwnChild ended({"--sleep", "0"});
    ended_pid = ended.pid();
  }
  // Sleeps far longer than the save takes and is killed when the test ends.
  OwnChild running({"--sleep", "60"});
  auto name = [](const char* file, std::uint32_t pid, int counter) {
    return std::string(file) + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
  };
  // Four names that must survive a save of the profiles: one of a running writer, one of an ended
  // writer but for the shares file, a backup, and one with a pid but no counter.
  const std::vector<std::string> kept{name("profiles.json", running.pid(), 3), name("shares.json", ended_pid, 0),
                                      "profiles.json.bak", "profiles.json." + std::to_string(ended_pid) + ".tmp"};
  const std::string abandoned = name("profiles.json", ended_pid, 0);
  // A lone bracket does not parse, so taking any of these files for the real one would show in the
  // final load.
  for (const auto& file : kept) write_file(paths.config_dir / file, "[");
  write_file(paths.config_dir / abandoned, "[");

  ASSERT_TRUE(save_profiles(paths, {sample_profile("a", "A")}));
  EXPECT_FALSE(fs::exists(paths.config_dir / abandoned));
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(paths.config_dir / file)) << file;
  EXPECT_EQ(load_profiles(paths)->size(), 1u);
}

}  // namespace
}  // namespace vardel::store
