// Which tunnel engine gets this program's network rights, from the facts alone: where the
// rights came from, where the engine was found, who can change it, and the exec rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tunnel/linux/tunnel_grant.hpp"
#include "runtime/tunnel/tunnel_rights.hpp"
#include "tests/support/naming.hpp"

namespace vardel::runtime {
namespace {

using platform::PathEntry;
using platform::NetworkRightsOrigin;
using platform::EngineNetworkRights;
using Kind = PathEntry::Kind;

// These three paths serve only as text in the facts and in the messages; the decision is made from
// the facts, so no file has to exist there.
constexpr const char* kInstalled = "/usr/lib/vardel/vardel-tunnel";
constexpr const char* kNamed = "/tmp/anything";
constexpr const char* kCheckout = "/home/dev/vardel/shell/resources/sidecars/linux/vardel-tunnel";

// Builds the facts for an engine that was found and has nothing against it. The helpers below take
// such facts by value, change one of them and return the result, so they can be nested inside a
// table entry.
TunnelEngineFacts engine(NetworkRightsOrigin origin, SidecarSource source, const std::string& path,
                         EngineNetworkRights right) {
  // The path goes in twice: once as the place looked at and once as the engine found there.
  // missing() clears only the second, so a refusal can still name the path.
  return TunnelEngineFacts{origin, source, path, path, std::nullopt, right};
}

// The reason is free text that a refusal repeats word for word, as the case with the
// group-writable /usr/lib/vardel shows.
TunnelEngineFacts with_untrusted(TunnelEngineFacts facts, std::string reason) {
  facts.untrusted = std::move(reason);
  return facts;
}

// Marks an engine whose file carries the capability although the kernel will not honour it. The
// cases combine it with EngineNetworkRights::none, since such a grant gives the engine nothing.
TunnelEngineFacts ignored(TunnelEngineFacts facts, platform::FileGrantIgnored why) {
  facts.grant_ignored = why;
  return facts;
}

// Models a lookup that ended at a path where no file is.
TunnelEngineFacts missing(TunnelEngineFacts facts) {
  facts.engine.reset();
  return facts;
}

// The expected decision has two parts: whether this program passes its rights on, and the refusal,
// if there is one. {true, nullopt} passes them on, {false, text} refuses, and {false, nullopt}
// starts the engine without passing anything, because its file already has the right.
struct GrantCase {
  const char* label;
  TunnelEngineFacts facts;
  NetworkRightsDecision expected;
  friend void PrintTo(const GrantCase& c, std::ostream* out) { *out << c.label; }
};

class NetworkRightsDecisionRules : public testing::TestWithParam<GrantCase> {};

// Compares the refusal's whole text as well as the flag, so a changed wording in the runtime has
// to be changed here too.
TEST_P(NetworkRightsDecisionRules, Decide) { EXPECT_EQ(decide_network_rights(GetParam().facts), GetParam().expected); }

const NetworkRightsOrigin kCaller = NetworkRightsOrigin::caller;
const NetworkRightsOrigin kFile = NetworkRightsOrigin::program_file;

// The origin of the rights decides which checks apply. With kCaller, neither the engine's source
// nor who can change it matters; what counts is whether the engine exists and anyone has the
// right. With kFile, the source comes first: a named engine is refused even when it is missing,
// has its own file right or root is at hand. Next comes who can change the file, and only then
// whether the right is there at all. Labels must differ, because GoogleTest demands unique test
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkRightsDecisionRules,
    testing::Values(
        // Rights the caller started this program with: any engine the lookup finds.
        GrantCase{"caller rights go to a named engine",
                  engine(kCaller, SidecarSource::environment, kNamed, EngineNetworkRights::passed_on),
                  {true, std::nullopt}},
        GrantCase{"caller rights go to the checkout's engine",
                  engine(kCaller, SidecarSource::source_checkout, kCheckout, EngineNetworkRights::passed_on),
                  {true, std::nullopt}},
        GrantCase{"caller rights ignore who can change the engine",
                  with_untrusted(engine(kCaller, SidecarSource::installed, kInstalled, EngineNetworkRights::passed_on),
                                 "'/tmp' is writable by others"),
                  {true, std::nullopt}},
        GrantCase{"root passes them on", engine(kCaller, SidecarSource::environment, kNamed, EngineNetworkRights::root),
                  {true, std::nullopt}},
        GrantCase{"an engine file with its own right needs nothing from this program",
                  engine(kCaller, SidecarSource::environment, kNamed, EngineNetworkRights::engine_file),
                  {false, std::nullopt}},
        GrantCase{"nobody has the right",
                  engine(kCaller, SidecarSource::installed, kInstalled, EngineNetworkRights::none),
                  {false, tunnel_capability_refusal(kInstalled)}},
        // The engine's file carries the grant, but the kernel will not honour it: the
        // reason, not the command that grants it once more.
        GrantCase{"a granted engine under no_new_privs",
                  ignored(engine(kCaller, SidecarSource::installed, kInstalled, EngineNetworkRights::none),
                          platform::FileGrantIgnored::no_new_privileges),
                  {false, "Tunnel mode cannot use the CAP_NET_ADMIN capability that '/usr/lib/vardel/vardel-tunnel' "
                          "carries: desktop-shell runs with no_new_privs set (by whatever started it: a sandbox, or a "
                          "service with NoNewPrivileges=yes), and under it the kernel ignores file capabilities. Start "
                          "Vardel without no_new_privs, or restart it as root."}},
        GrantCase{"a granted engine on a nosuid mount",
                  ignored(engine(kCaller, SidecarSource::installed, kInstalled, EngineNetworkRights::none),
                          platform::FileGrantIgnored::nosuid_mount),
                  {false, "Tunnel mode cannot use the CAP_NET_ADMIN capability that '/usr/lib/vardel/vardel-tunnel' "
                          "carries: it lies on a file system mounted nosuid, where the kernel ignores file "
                          "capabilities. Install it on a file system mounted without nosuid, or restart Vardel as "
                          "root."}},
        GrantCase{"a granted engine cut by the bounding set",
                  ignored(engine(kCaller, SidecarSource::installed, kInstalled, EngineNetworkRights::none),
                          platform::FileGrantIgnored::bounding_set),
                  {false, "Tunnel mode cannot use the CAP_NET_ADMIN capability that '/usr/lib/vardel/vardel-tunnel' "
                          "carries: CAP_NET_ADMIN is not in desktop-shell's capability bounding set, so the kernel "
                          "drops it when the engine starts. Start Vardel with CAP_NET_ADMIN in its bounding set, or "
                          "restart it as root."}},
        GrantCase{"a named engine that is not there",
                  missing(engine(kCaller, SidecarSource::environment, kNamed, EngineNetworkRights::none)),
                  {false, "failed to start /tmp/anything: No such file or directory"}},
        // Rights from this program's file: only an installed engine that only root can change.
        GrantCase{"file rights go to a trusted installed engine",
                  engine(kFile, SidecarSource::installed, kInstalled, EngineNetworkRights::passed_on),
                  {true, std::nullopt}},
        GrantCase{"file rights never go to a named engine",
                  engine(kFile, SidecarSource::environment, kNamed, EngineNetworkRights::passed_on),
                  {false, file_capability_refusal(kNamed, "VARDEL_TUNNEL_BIN names it")}},
        GrantCase{"a named engine is refused as such even when it is not there",
                  missing(engine(kFile, SidecarSource::environment, kNamed, EngineNetworkRights::none)),
                  {false, file_capability_refusal(kNamed, "VARDEL_TUNNEL_BIN names it")}},
        GrantCase{"a named engine with its own file right is refused too",
                  engine(kFile, SidecarSource::environment, kNamed, EngineNetworkRights::engine_file),
                  {false, file_capability_refusal(kNamed, "VARDEL_TUNNEL_BIN names it")}},
        GrantCase{"file rights never go to the checkout's engine",
                  engine(kFile, SidecarSource::source_checkout, kCheckout, EngineNetworkRights::passed_on),
                  {false, file_capability_refusal(kCheckout, "it is the source checkout's copy, not an installed one")}},
        GrantCase{"file rights never go to an engine others can change",
                  with_untrusted(engine(kFile, SidecarSource::installed, kInstalled, EngineNetworkRights::passed_on),
                                 "'/usr/lib/vardel' is writable by its group"),
                  {false, file_capability_refusal(kInstalled, "'/usr/lib/vardel' is writable by its group")}},
        GrantCase{"a set-user-id root program is held to the same rules",
                  engine(kFile, SidecarSource::environment, kNamed, EngineNetworkRights::root),
                  {false, file_capability_refusal(kNamed, "VARDEL_TUNNEL_BIN names it")}},
        GrantCase{"a trusted installed engine still needs someone who has the right",
                  engine(kFile, SidecarSource::installed, kInstalled, EngineNetworkRights::none),
                  {false, tunnel_capability_refusal(kInstalled)}}),
    test_support::CaseLabel{});

// Spells out the complete message once, so the cases above can call the function for their
// expected text. The space in the path shows that the quotes enclose the path as it is.
TEST(FileCapabilityRefusal, NamesTheEngineTheReasonAndWhereTheRightGoes) {
  EXPECT_EQ(file_capability_refusal("/tmp/any thing", "VARDEL_TUNNEL_BIN names it"),
            "Tunnel mode does not pass the CAP_NET_ADMIN capability that desktop-shell holds by file capability to "
            "'/tmp/any thing': VARDEL_TUNNEL_BIN names it. It goes only to a vardel-tunnel installed beside "
            "desktop-shell or in <prefix>/lib/vardel, owned by root in folders that only root can write to.");
}

// Defaults describe an entry that root owns and only root can write, so a case spells out just its
// deviation. Group comes before others: folder("/opt", 0, true) is writable by its group,
// folder("/tmp", 0, false, true) by others.
PathEntry folder(const char* path, uid_t owner = 0, bool group_writable = false, bool others_writable = false) {
  return PathEntry{path, Kind::folder, owner, group_writable, others_writable};
}
PathEntry file(const char* path, uid_t owner = 0, bool group_writable = false, bool others_writable = false) {
  return PathEntry{path, Kind::file, owner, group_writable, others_writable};
}
// Linux shows symbolic links with all write bits set, whatever their owner, so both flags are true
// here. A check that read them as it does for folders would reject each link; only the owner says
// something.
PathEntry link(const char* path, uid_t owner = 0) { return PathEntry{path, Kind::symbolic_link, owner, true, true}; }

// The chain lists the entries in the order they are passed on the way to the engine, from the root
// folder down. After a link, the folders and the file it leads to follow. No reason means that
// only root can change any of them.
struct ChainCase {
  const char* label;
  std::vector<PathEntry> chain;
  std::optional<std::string> reason;
  friend void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.label; }
};

class ChainTrust : public testing::TestWithParam<ChainCase> {};

// The reason is compared as a whole, so it must name the right entry and the right fault, not
// merely report that there is one.
TEST_P(ChainTrust, OnlyRootCanChangeIt) { EXPECT_EQ(untrusted_reason(GetParam().chain), GetParam().reason); }

// One bad entry spoils the chain, wherever it stands: /tmp/apps and its file belong to root, yet
// /tmp above them is writable by others, and whoever can write to a folder may be able to replace
// what lies in it. The walk stops at the first fault, so /a with its group bit is named and /a/b
// is not. For a link of uid 1000 the owner is reported and not the write bits. A link of root
// passes, but the folders behind it are checked as well, which is how /tmp is found in the last
// case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainTrust,
    testing::Values(
        ChainCase{"root owns everything and only root writes",
                  {folder("/"), folder("/usr"), folder("/usr/lib"), folder("/usr/lib/vardel"),
                   file("/usr/lib/vardel/vardel-tunnel")},
                  std::nullopt},
        ChainCase{"a sticky folder like tmp",
                  {folder("/"), folder("/tmp", 0, false, true), folder("/tmp/apps"), file("/tmp/apps/vardel-tunnel")},
                  "'/tmp' is writable by others"},
        ChainCase{"a group writable folder",
                  {folder("/"), folder("/opt", 0, true), file("/opt/vardel-tunnel")},
                  "'/opt' is writable by its group"},
        ChainCase{"a folder of a user", {folder("/"), folder("/home/u", 1000), file("/home/u/vardel-tunnel")},
                  "'/home/u' is owned by uid 1000, not by root"},
        ChainCase{"the file of a user", {folder("/"), folder("/opt"), file("/opt/vardel-tunnel", 1000)},
                  "'/opt/vardel-tunnel' is owned by uid 1000, not by root"},
        ChainCase{"a file others may write", {folder("/"), folder("/opt"), file("/opt/vardel-tunnel", 0, false, true)},
                  "'/opt/vardel-tunnel' is writable by others"},
        ChainCase{"the first fault is named",
                  {folder("/"), folder("/a", 0, true), folder("/a/b", 0, false, true), file("/a/b/vardel-tunnel")},
                  "'/a' is writable by its group"},
        ChainCase{"the write bits of a root link mean nothing",
                  {folder("/"), folder("/usr/lib/vardel"), link("/usr/lib/vardel/vardel-tunnel"), folder("/usr/bin"),
                   file("/usr/bin/sing-box")},
                  std::nullopt},
        ChainCase{"a link of a user", {folder("/"), folder("/opt"), link("/opt/vardel-tunnel", 1000)},
                  "'/opt/vardel-tunnel' is owned by uid 1000, not by root"},
        ChainCase{"a link into a folder others may write",
                  {folder("/"), folder("/opt"), link("/opt/vardel-tunnel"), folder("/tmp", 0, false, true),
                   file("/tmp/engine")},
                  "'/tmp' is writable by others"}),
    test_support::CaseLabel{});

}  // namespace
}  // namespace vardel::runtime
