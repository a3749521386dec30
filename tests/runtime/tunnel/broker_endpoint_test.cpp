// The broker URL rules and the bypass entries built from resolved addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/tunnel/tunnel.hpp"
#include "tests/support/naming.hpp"

namespace vardel::runtime {
namespace {

// A case that parses leaves out the last member, so error stays empty and the test takes its
// success branch. A refused case has to give the full error text.
struct EndpointCase {
  const char* label;
  const char* url;
  std::string host;  // empty: the URL is refused with `error`
  // Zero is also a valid expected result, as in "port zero", so it can't serve as the sign of a
  // refusal; error does that.
  std::uint16_t port = 0;
  std::string error;
};

void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.label; }

class BrokerEndpointParsing : public testing::TestWithParam<EndpointCase> {};

// The streamed messages are evaluated only when their assertion fails. That is why parsed.error()
// is read only when there is no value, and parsed->host only when there is one.
TEST_P(BrokerEndpointParsing, GivesHostAndPortOrTheExactError) {
  const auto& c = GetParam();
  auto parsed = parse_broker_endpoint(c.url);
  if (c.error.empty()) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, (BrokerEndpoint{c.host, c.port}));
  } else {
    ASSERT_FALSE(parsed) << parsed->host << ":" << parsed->port;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerEndpointParsing,
    testing::Values(
        EndpointCase{"https name port and path", "https://broker.example.com:8443/api/v1?x=1", "broker.example.com", 8443},
        EndpointCase{"scheme in capitals ipv4", "HTTPS://203.0.113.7", "203.0.113.7", 443},
        EndpointCase{"mixed case http scheme", "Http://broker.example.com/", "broker.example.com", 80},
        EndpointCase{"bracketed ipv6 with port", "http://[2001:db8::7]:8080/relay", "2001:db8::7", 8080},
        EndpointCase{"bracketed loopback", "https://[::1]", "::1", 443},
        EndpointCase{"text after the bracket ignored", "https://[::1]junk:9", "::1", 443},
        EndpointCase{"plus before the port", "https://host:+8443", "host", 8443},
        EndpointCase{"port zero", "https://host:0", "host", 0},
        EndpointCase{"largest port", "https://host:65535", "host", 65535},
        EndpointCase{"several colons make the host", "https://a:b:c/x", "a:b:c", 443},
        EndpointCase{"user before the host", "https://user@host:9000", "user@host", 9000},
        EndpointCase{"user and password stay in the host", "https://user:pw@host:9000", "user:pw@host:9000", 443},
        EndpointCase{"unclosed ipv6 bracket", "http://[2001:db8::7:8080/relay", "", 0,
                     "invalid IPv6 broker address in http://[2001:db8::7:8080/relay"},
        EndpointCase{"unsupported ftp", "ftp://broker.example.com", "", 0,
                     "unsupported broker scheme ftp in ftp://broker.example.com"},
        EndpointCase{"unsupported wss", "WSS://broker.example.com", "", 0,
                     "unsupported broker scheme wss in WSS://broker.example.com"},
        EndpointCase{"no scheme", "broker.example.com:443", "", 0, "invalid broker_base_url: broker.example.com:443"},
        EndpointCase{"empty host with a path", "https:///path", "", 0, "invalid broker_base_url: https:///path"},
        EndpointCase{"nothing after the scheme", "https://", "", 0, "invalid broker_base_url: https://"},
        EndpointCase{"empty text", "", "", 0, "invalid broker_base_url: "},
        EndpointCase{"empty port", "https://host:", "", 0,
                     "invalid broker port in https://host:: cannot parse integer from empty string"},
        EndpointCase{"port too large", "https://host:70000", "", 0,
                     "invalid broker port in https://host:70000: number too large to fit in target type"},
        EndpointCase{"port far too large", "https://host:99999999999999999999", "", 0,
                     "invalid broker port in https://host:99999999999999999999: number too large to fit in "
                     "target type"},
        EndpointCase{"letter in the port", "https://host:80a", "", 0, "invalid broker port in https://host:80a: invalid digit found in string"},
        EndpointCase{"negative port", "https://host:-1", "", 0, "invalid broker port in https://host:-1: invalid digit found in string"},
        EndpointCase{"plus alone", "https://host:+", "", 0, "invalid broker port in https://host:+: invalid digit found in string"},
        EndpointCase{"empty port after ipv6", "https://[::1]:", "", 0,
                     "invalid broker port in https://[::1]:: cannot parse integer from empty string"}),
    vardel::test_support::CaseLabel());

struct BypassCase {
  const char* name;
  // Kept as text and parsed in the test, so a case can carry a zone such as %1.
  std::vector<const char*> addresses;
  std::vector<std::string> entries;
};

void PrintTo(const BypassCase& c, std::ostream* out) { *out << c.name; }

class BrokerBypassEntries : public testing::TestWithParam<BypassCase> {};

// The vectors are compared whole, so order matters as well as content. make_address throws on
// malformed text, which fails the case before any entries are built.
TEST_P(BrokerBypassEntries, KeepResolverOrderAndDropRepeats) {
  std::vector<asio::ip::address> addresses;
  for (const char* text : GetParam().addresses) addresses.push_back(asio::ip::make_address(text));
  EXPECT_EQ(broker_bypass_entries(addresses), GetParam().entries);
}

// The prefix length covers one address: /32 for IPv4 and /128 for IPv6, including a mapped address
// such as ::ffff:192.0.2.1. The first occurrence of a repeat keeps its place, so the four mixed
// addresses give three entries. Repeats are judged without the zone: fe80::1%1 and fe80::1 become
// the single entry fe80::1/128.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerBypassEntries,
    testing::Values(
        BypassCase{"one_v4", {"203.0.113.7"}, {"203.0.113.7/32"}},
        BypassCase{"same_address_twice", {"203.0.113.7", "203.0.113.7"}, {"203.0.113.7/32"}},
        BypassCase{"mixed_families_in_order",
                   {"2001:db8::7", "198.51.100.1", "2001:db8::7", "198.51.100.2"},
                   {"2001:db8::7/128", "198.51.100.1/32", "198.51.100.2/32"}},
        BypassCase{"zone_is_not_part_of_the_route", {"fe80::1%1", "fe80::1"}, {"fe80::1/128"}},
        BypassCase{"v4_mapped_stays_v6", {"::ffff:192.0.2.1"}, {"::ffff:192.0.2.1/128"}},
        BypassCase{"nothing", {}, {}}),
    [](const testing::TestParamInfo<BypassCase>& info) { return std::string(info.param.name); });

// The result is compared directly with a vector, so an error counts as unequal and fails the
// check. The port leaves no trace in the entry.
TEST(BrokerResolution, LiteralsAreTakenAsTheyAre) {
  EXPECT_EQ(resolve_broker_bypass({"203.0.113.7", 443}), std::vector<std::string>{"203.0.113.7/32"});
  EXPECT_EQ(resolve_broker_bypass({"2001:db8::7", 8080}), std::vector<std::string>{"2001:db8::7/128"});
}

// Which loopback addresses localhost yields, and in what order, depends on the machine. The test
// therefore accepts either family or both and checks each entry by itself.
TEST(BrokerResolution, ANameResolvesThroughTheSystemResolverWithoutRepeats) {
  auto entries = resolve_broker_bypass({"localhost", 443});
  ASSERT_TRUE(entries) << entries.error();
  // Without this, an empty result would pass, because the loop below would check nothing.
  ASSERT_FALSE(entries->empty());
  for (const auto& entry : *entries) {
    EXPECT_TRUE(entry == "127.0.0.1/32" || entry == "::1/128") << entry;
    // A name lookup can report one address several times, for instance once per socket type, so
    // uniqueness is checked on the final entries.
    EXPECT_EQ(std::count(entries->begin(), entries->end(), entry), 1) << entry;
  }
}

// The .invalid top-level domain is reserved and never resolves, so the lookup is expected to fail
// on any machine.
TEST(BrokerResolution, AnUnknownNameFailsWithTheHostAndPort) {
  auto entries = resolve_broker_bypass({"no-such-broker.invalid", 8443});
  ASSERT_FALSE(entries);
  EXPECT_TRUE(entries.error().starts_with("failed to resolve tunnel bypass host no-such-broker.invalid:8443: "))
      << entries.error();
  // The resolver's own message differs between platforms, so the test asks only that some text
  // follows the fixed prefix.
  EXPECT_GT(entries.error().size(), std::string("failed to resolve tunnel bypass host no-such-broker.invalid:8443: ").size());
}

}  // namespace
}  // namespace vardel::runtime
