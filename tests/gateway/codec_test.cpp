// Tables for the gateway's pure parsers and encoders; no I/O.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gateway/base64.hpp"
#include "gateway/handshake_buffer.hpp"
#include "gateway/http_head.hpp"
#include "gateway/log_text.hpp"
#include "gateway/peer_text.hpp"
#include "gateway/socks5_codec.hpp"
#include "gateway/text.hpp"

namespace vardel::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

// Converting char to an unsigned byte wraps modulo 256, so '\xff' becomes 255 even where char is
// signed. A plain literal ends at its first NUL when it turns into a string_view, so inputs with
// zero bytes need the s suffix.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, DecodesStrictlyAndRoundTrips) {
  struct Case {
    std::string input;
    std::optional<std::string> decoded;
  };
  // Worked row: "+/+/" stands for the values 62, 63, 62, 63, six bits each. Regrouped into eights,
  // the 24 bits give fb ff bf. "AP8=" decodes to a leading NUL, so its expected text needs the s
  // suffix to keep both bytes.
  const Case cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YWxpY2U6czNjcmV0OnB3", std::string("alice:s3cret:pw")},
      {"AP8=", "\x00\xff"s},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"YQ", std::nullopt},            // padding missing
      {"YQ=", std::nullopt},           // length not a multiple of 4
      {"Y===", std::nullopt},          // too much padding
      {"YQ==YQ==", std::nullopt},      // data after padding
      {"Y=Q=", std::nullopt},          // padding inside
      {"YW J", std::nullopt},          // space
      {"YWJ-", std::nullopt},          // URL-safe alphabet is not standard
      {"YWJj\n", std::nullopt},        // newline
      {"\xc3\xa9\x41\x41", std::nullopt},  // non-ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = decode_base64_strict(c.input);
    // Stops the test on a mismatch, so the dereference below can't touch an empty optional.
    ASSERT_EQ(got.has_value(), c.decoded.has_value());
    if (c.decoded) {
      EXPECT_EQ(*got, *c.decoded);
      // Encoding the result must give back the very input, padding included. Rows with nullopt
      // have no decoded text and skip this.
      EXPECT_EQ(encode_base64(*got), c.input);
    }
  }
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The rejected rows are well formed at first sight. c0 af and e0 80 af would both give U+002F,
  // which fits in one byte; ed a0 80 would give U+D800, a surrogate; f4 90 80 80 would give
  // U+110000, one past the last code point.
  const Case cases[] = {
      {"", true},
      {"alice", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"\x80", false},              // stray continuation
  };
  for (const auto& c : cases) {
    // Some rows are not valid UTF-8, so the trace shows them in GoogleTest's escaped form and not
    // as raw bytes.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

// Checks the answers only; nothing here measures time. The rows differ in the first byte, in the
// last byte, or in length, with the longer text on either side.
TEST(Text, ConstantTimeEqualsComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // In the last row the s suffix keeps the NUL, so two bytes are compared with one. A comparison
  // that stopped at the NUL would wrongly call them equal.
  const Case cases[] = {
      {"", "", true},         {"pw", "pw", true},     {"pw", "pW", false},
      {"pw", "pw ", false},   {"pw", "", false},      {"", "pw", false},
      {"abc", "abd", false},  {"xbc", "abc", false},  {"a\0"s, "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal);
  }
}

// Bytes below 0x80 stay as they are and the others become two bytes. fc is split into its top two
// bits and low six bits, giving c3 bc. In the last line four bytes become seven, because 7f is
// still ASCII.
TEST(Text, Latin1BecomesUtf8) {
  EXPECT_EQ(latin1_to_utf8(""), "");
  EXPECT_EQ(latin1_to_utf8("plain ascii"), "plain ascii");
  EXPECT_EQ(latin1_to_utf8("j\xfcrgen"), "j\xc3\xbcrgen");
  EXPECT_EQ(latin1_to_utf8("\x7f\x80\xa0\xff"), "\x7f\xc2\x80\xc2\xa0\xc3\xbf");
}

// The set goes beyond ASCII blanks: a0, 85 and the control byte 1f are trimmed as well. Whitespace
// inside the value stays, and a text of blanks alone becomes empty.
TEST(Text, TrimsLatin1Whitespace) {
  EXPECT_EQ(trim_latin1(" \t value \r\n"), "value");
  EXPECT_EQ(trim_latin1("\xa0\x85x y\x1f"), "x y");
  EXPECT_EQ(trim_latin1("   "), "");
}

// Username/password, method 2, is the only one accepted. An offer without it, even an empty one,
// is answered with ff. The list text keeps order and duplicates as offered and writes methods it
// has no name for in hex.
TEST(Socks5, MethodChoiceAndReplies) {
  EXPECT_EQ(socks5::method_choice(Bytes{0x00}), (std::array<std::uint8_t, 2>{5, 0xFF}));
  EXPECT_EQ(socks5::method_choice(Bytes{}), (std::array<std::uint8_t, 2>{5, 0xFF}));
  EXPECT_EQ(socks5::method_choice(Bytes{0x00, 0x02}), (std::array<std::uint8_t, 2>{5, 2}));
  EXPECT_EQ(socks5::method_list_text(Bytes{}), "(none)");
  EXPECT_EQ(socks5::method_list_text(Bytes{0x00}), "no-auth");
  EXPECT_EQ(socks5::method_list_text(Bytes{0x00, 0x01, 0x80, 0xFE}), "no-auth,gssapi,0x80,0xfe");
  EXPECT_EQ(socks5::method_list_text(Bytes{0x02, 0x02}), "username/password,username/password");
  EXPECT_EQ(socks5::auth_status(true), (std::array<std::uint8_t, 2>{1, 0}));
  EXPECT_EQ(socks5::auth_status(false), (std::array<std::uint8_t, 2>{1, 1}));
  // An error reply has a fixed ten bytes: version, code, reserved byte, address type 1, then four
  // address and two port bytes, all zero.
  EXPECT_EQ(socks5::error_reply(7), (std::array<std::uint8_t, 10>{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(socks5::error_reply(1), (std::array<std::uint8_t, 10>{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  const std::array<std::uint8_t, 2> port{0x01, 0xBB};
  // The address is handed over in wire form, with its length byte 0b for the 11 letters of the
  // name, and goes out unchanged. The literal is split after \x0b because the e that follows would
  // count as another hex digit.
  EXPECT_EQ(socks5::upstream_request(3, bytes_of("\x0b""example.com"), port),
            bytes_of("\x05\x01\x00\x03\x0b""example.com\x01\xbb"s));
  // The port is big-endian: 01 bb is 256 + 187 = 443.
  EXPECT_EQ(socks5::port_value(port), 443);
}

// address_text() takes the address as it stands on the wire, so type 3 starts with its length
// byte, and a length of 0 gives an empty name, not an error. Types other than 1, 3 and 4 fail.
TEST(Socks5, AddressForms) {
  struct Case {
    std::uint8_t atyp;
    Bytes address;
    std::optional<std::string> text;
  };
  Bytes v6_loopback(16, 0);
  v6_loopback[15] = 1;
  Bytes v6_doc{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Two zero runs of equal length: the first one is shortened and the second written out, giving
  // 2001:db8::1:0:0:1.
  Bytes v6_two_runs{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  // A single zero group is written as 0; "::" is used for runs of two or more.
  Bytes v6_single_zero{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  Bytes v6_mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const Case cases[] = {
      {1, {127, 0, 0, 1}, "127.0.0.1"},
      {1, {255, 255, 255, 255}, "255.255.255.255"},
      {3, bytes_of("\x0b""example.com"), "example.com"},
      {3, bytes_of("\x00"s), ""},
      {3, bytes_of("\x08\xc3\xa9t\xc3\xa9.fr"), "\xc3\xa9t\xc3\xa9.fr"},
      {3, bytes_of("\x02\xff\xfe"), std::nullopt},  // not UTF-8
      {4, v6_loopback, "::1"},
      {4, Bytes(16, 0), "::"},
      {4, v6_doc, "2001:db8::1"},
      {4, v6_two_runs, "2001:db8::1:0:0:1"},
      {4, v6_single_zero, "2001:db8:0:1:1:1:1:1"},
      {4, v6_mapped, "::ffff:c000:201"},
      {2, {}, std::nullopt},
      {5, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.atyp));
    const auto text = socks5::address_text(c.atyp, c.address);
    // The streamed message shows whichever side the result holds, so a wrong outcome can be read
    // from the log.
    ASSERT_EQ(text.has_value(), c.text.has_value()) << (text ? *text : text.error());
    if (c.text) {
      EXPECT_EQ(*text, *c.text);
    }
  }
  EXPECT_EQ(socks5::address_form(2).error(), "unsupported address type");
}

// Each wire text is the client's side of the whole handshake in one block: greeting, credentials,
// request. The text column has two uses: the parsed host where fault is nullopt, otherwise the
// exact failure text, which is empty for no_acceptable_method and bad_request.
TEST(Socks5, ClientHandshakeTable) {
  using socks5::HandshakeFault;
  struct Case {
    std::string name;
    std::string wire;
    std::optional<HandshakeFault> fault;
    std::string text;  // failure text, or the parsed host
  };
  // A greeting that offers method 2 only, then the credentials message for alice and pw. That is 3
  // + 10 = 13 bytes; rows append a request to it.
  const std::string auth = "\x05\x01\x02\x01\x05" "alice\x02pw"s;
  // Several rows stop right after the byte that decides, such as "auth version 5" and "atyp 2".
  // They expect the definite fault and not incomplete, so a parser must judge a byte as soon as it
  // has it and not ask for the rest of the message first.
  const Case cases[] = {
      {"domain connect", auth + "\x05\x01\x00\x03\x0b" "example.com\x01\xbb"s, std::nullopt,
       "example.com"},
      {"ipv4 connect", auth + "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, std::nullopt,
       "127.0.0.1"},
      {"rsv not examined", auth + "\x05\x01\x09\x01\x01\x02\x03\x04\x00\x50"s, std::nullopt,
       "1.2.3.4"},
      {"empty credentials", "\x05\x01\x02\x01\x00\x00\x05\x01\x00\x01\x01\x01\x01\x01\x00\x01"s,
       std::nullopt, "1.1.1.1"},
      {"no auth only", "\x05\x01\x00"s, HandshakeFault::no_acceptable_method, ""},
      {"socks4 greeting", "\x04\x01\x00\x50"s, HandshakeFault::failure, "expected socks5"},
      {"one byte", "\x05"s, HandshakeFault::incomplete, "early end"},
      {"auth version 5", "\x05\x01\x02\x05"s, HandshakeFault::failure, "unsupported auth version"},
      {"credentials cut", "\x05\x01\x02\x01\x05" "ali"s, HandshakeFault::incomplete, "early end"},
      {"udp associate", auth + "\x05\x03\x00\x01"s, HandshakeFault::bad_request, ""},
      {"request version 4", auth + "\x04\x01\x00\x01"s, HandshakeFault::bad_request, ""},
      {"atyp 2", auth + "\x05\x01\x00\x02"s, HandshakeFault::failure, "unsupported address type"},
      {"port cut", auth + "\x05\x01\x00\x01\x01\x01\x01\x01\x00"s, HandshakeFault::incomplete,
       "early end"},
      {"domain cut", auth + "\x05\x01\x00\x03\x05" "exa"s, HandshakeFault::incomplete, "early end"},
      // The name is checked as soon as it is complete, before its port is read.
      {"bad domain then cut port", auth + "\x05\x01\x00\x03\x01\xff\x01"s, HandshakeFault::failure,
       "invalid utf-8 in domain name"},
      {"bad domain, port complete", auth + "\x05\x01\x00\x03\x01\xff\x01\xbb"s, HandshakeFault::failure,
       "invalid utf-8 in domain name"},
      {"bad utf-8 user", "\x05\x01\x02\x01\x01\xff\x00"s, HandshakeFault::failure,
       "invalid utf-8 in credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = socks5::parse_client_handshake(bytes_of(c.wire));
    if (!c.fault) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
      EXPECT_EQ(parsed->host, c.text);
      // A row that succeeds ends here, because parsed holds no error for the checks below to read.
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().fault, *c.fault);
    EXPECT_EQ(parsed.error().text, c.text);
  }
  // The table has no columns for user, password and size, so one accepted handshake is parsed
  // again to check them. The IPv4 request adds 4 + 4 + 2 = 10 bytes to auth.
  const auto parsed = socks5::parse_client_handshake(bytes_of(auth + "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->username, "alice");
  EXPECT_EQ(parsed->password, "pw");
  EXPECT_EQ(parsed->size, auth.size() + 10);
}

// An answer that is not 05 00 is still a parsed message, with the value false, even when its
// version is wrong. Only an answer with bytes still to come is incomplete.
TEST(Socks5, UpstreamChoiceAndReply) {
  EXPECT_EQ(socks5::parse_upstream_choice(bytes_of("\x05\x00"s))->message, true);
  EXPECT_EQ(socks5::parse_upstream_choice(bytes_of("\x05\xff"s))->message, false);
  EXPECT_EQ(socks5::parse_upstream_choice(bytes_of("\x04\x00"s))->message, false);
  EXPECT_EQ(socks5::parse_upstream_choice(bytes_of("\x05"s)).error().fault, socks5::HandshakeFault::incomplete);

  // A reply with an error code still counts as parsed and carries that code; failure is for
  // replies that can't be read. The size and code columns are not looked at in rows that expect a
  // failure.
  struct Case {
    std::string name;
    std::string wire;
    std::optional<std::string> failure;  // nullopt: parsed
    std::size_t size;
    int code;
  };
  // Sizes count the reply alone. IPv4 takes 4 + 4 + 2 = 10 bytes, so "hello" lies outside. The
  // domain row takes 4 + 1 + 4 + 2 = 11, the 1 being the length byte before "host".
  const Case cases[] = {
      {"ipv4 with data behind", "\x05\x00\x00\x01\x0a\x00\x00\x07\x1f\x90" "hello"s, std::nullopt, 10, 0},
      {"domain, code 5", "\x05\x05\x00\x03\x04" "host\x12\x34"s, std::nullopt, 11, 5},
      {"version 4", "\x04\x00\x00\x01"s, "invalid upstream socks reply", 0, 0},
      {"atyp 9", "\x05\x00\x00\x09\x00"s, "unsupported address type", 0, 0},
      {"cut short", "\x05\x00\x00\x01\x00"s, "early end", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = socks5::parse_reply(bytes_of(c.wire));
    if (c.failure) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().text, *c.failure);
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply->size, c.size);
    EXPECT_EQ(reply->message.code, c.code);
    // The reply is also kept as received, cut at its own end, so data that came in the same read
    // doesn't slip into it.
    EXPECT_EQ(reply->message.bytes, bytes_of(c.wire.substr(0, c.size)));
  }
}

TEST(Socks5, HandshakeArrivingInPiecesKeepsWhatFollows) {
  // However the bytes are split into reads, the session's parsers take the same
  // three messages, and what the client sent after them stays for the relay.
  const std::string wire = "\x05\x02\x00\x02\x01\x05" "alice\x02pw\x05\x01\x00\x03\x0b" "example.com\x01\xbb"s;
  const std::string early = "GET / HTTP/1.1\r\n\r\n";
  // Parsing all of it in one go gives the reference for the runs below, and shows that size ends
  // at the request and leaves out the early data.
  const auto whole = socks5::parse_client_handshake(bytes_of(wire + early));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size, wire.size());
  // The 50 bytes are 32 of handshake and 18 of early data. Pieces of 1, 3 and 7 cut inside
  // messages: the first seven bytes hold the four-byte greeting and the start of the credentials.
  // The last size delivers everything in one piece, if the buffer has room for it.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, wire.size() + early.size()}) {
    SCOPED_TRACE(piece);
    const Bytes input = bytes_of(wire + early);
    socks5::HandshakeBuffer buffer;
    std::size_t fed = 0;
    // Plays one read from the socket: takes the smallest of the piece size, the free space and
    // what is left, then commits exactly that many bytes. The buffer must offer space while input
    // remains, or the loops that call this would never end.
    auto feed = [&] {
      const auto space = buffer.space();
      const std::size_t count = std::min({piece, space.size(), input.size() - fed});
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(fed), count, space.begin());
      buffer.commit(count);
      fed += count;
    };
    // Tries to parse before it reads, so a message that is already buffered needs no further
    // input. Only the incomplete fault asks for more bytes; another fault, or the end of the
    // input, goes back to the caller.
    auto next = [&](auto parse) {
      while (true) {
        auto message = socks5::take_message(buffer, parse);
        if (message || message.error().fault != socks5::HandshakeFault::incomplete || fed == input.size()) {
          return message;
        }
        feed();
      }
    };
    // The three calls must follow the order on the wire, because each parser starts where the
    // message before it ended. An incomplete attempt must consume nothing, or the next try would
    // begin in the middle of a message.
    auto greeting = next(&socks5::parse_greeting);
    ASSERT_TRUE(greeting.has_value());
    EXPECT_EQ(greeting->methods, whole->methods);
    auto credentials = next(&socks5::parse_credentials);
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->username, "alice");
    auto request = next(&socks5::parse_request);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->host, "example.com");
    EXPECT_EQ(request->address, whole->address);
    while (fed < input.size()) feed();
    // By now the rest of the input has been fed. Nothing of the early request may be lost or
    // repeated, and taking the unread bytes must leave the buffer empty.
    EXPECT_EQ(buffer.take_unread(), bytes_of(early));
    EXPECT_TRUE(buffer.unread().empty());
  }
}

// The limit is 256 bytes of output, counted after escaping. The cut mark comes on top of it, so a
// logged name can be 8 bytes longer than the limit.
TEST(LogText, UserNamesAreEscapedAndCutBetweenCharacters) {
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string name;
    std::string user;
    std::string logged;
  };
  // The last rows sit around the limit. One x and 127 two-byte letters make 255, and another
  // letter would make 257, so the cut falls before it. After 254 x the two characters of \n just
  // fit; after 255 they don't and are dropped whole. A C1 control such as c2 85 is logged by its
  // code point, as \x85.
  const Case cases[] = {
      {"plain", "alice", "alice"},
      {"empty", "", ""},
      {"line breaks and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"other C0, DEL and C1", "\x00\x1b\x7f\xc2\x85\xc2\x9f"s, "\\x00\\x1b\\x7f\\x85\\x9f"},
      {"letters beyond ASCII stay", "Jos\xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x98\x80", "Jos\xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x98\x80"},
      {"bytes that are not UTF-8", "a\xff\xc3", "a\\xff\\xc3"},
      {"exactly the limit", std::string(256, 'x'), std::string(256, 'x')},
      {"one byte over", std::string(257, 'x'), std::string(256, 'x') + "\xe2\x80\xa6[cut]"},
      {"cut before a two-byte letter", "x" + repeat(e_acute, 200), "x" + repeat(e_acute, 127) + "\xe2\x80\xa6[cut]"},
      {"an escape is never split", std::string(254, 'x') + "\n", std::string(254, 'x') + "\\n"},
      {"an escape that does not fit", std::string(255, 'x') + "\n", std::string(255, 'x') + "\xe2\x80\xa6[cut]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logged = loggable_user_name(c.user);
    EXPECT_EQ(logged, c.logged);
    // Holds for names that were not UTF-8 as well, since their bad bytes come out as ASCII
    // escapes, and a cut never falls inside a character.
    EXPECT_TRUE(is_valid_utf8(logged));
  }
}

TEST(LogText, Utf8TextsAreEscapedLikeUserNamesButNeverCut) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // The last row turns 255 line breaks into 510 bytes, far past the 256 at which a user name would
  // be cut, and expects all of them.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"a\nb\r\nc\td\x1b\x7f\xc2\x85", "a\\nb\\r\\nc\\td\\x1b\\x7f\\x85"},
      {"b\xc3\xbc" "cher.example \xe6\x9d\xb1", "b\xc3\xbc" "cher.example \xe6\x9d\xb1"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
      {std::string(255, '\n'), [] {
         std::string escaped;
         for (int i = 0; i < 255; ++i) escaped += "\\n";
         return escaped;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(loggable_utf8(c.text), c.logged);
  }
}

TEST(LogText, Latin1RequestLinesBecomeUtf8) {
  struct Case {
    std::string bytes;
    std::string logged;
  };
  // Here each input byte is one character, so e9 becomes c3 a9 and is never a bad byte. Controls
  // are escaped as in the other functions: 85 is a C1 control and turns into \x85, while a0 just
  // above that range is kept as c2 a0.
  const Case cases[] = {
      {"CONNECT example.com:443 HTTP/1.1", "CONNECT example.com:443 HTTP/1.1"},
      {"GET http://caf\xe9/ HTTP/1.1", "GET http://caf\xc3\xa9/ HTTP/1.1"},
      {"GET /a\nb\x01\x7f HTTP/1.1", "GET /a\\nb\\x01\\x7f HTTP/1.1"},
      {"\x85\xa0\xff", "\\x85\xc2\xa0\xc3\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(loggable_latin1(c.bytes), c.logged);
  }
}

// append() has three results: false while the blank line is still to come, true once the head is
// complete, and an error once the bytes exceed header_limit.
TEST(HttpHead, BufferCompletesOrOverflows) {
  http::HeadBuffer small;
  EXPECT_EQ(small.append("GET / HTTP/1.1\r\n"), false);
  EXPECT_EQ(small.append("\r\nbody"), true);

  http::HeadBuffer exact;
  // The limit is inclusive: exactly header_limit bytes are accepted, and the next one fails.
  EXPECT_EQ(exact.append(std::string(http::header_limit, 'a')), false);
  EXPECT_EQ(exact.append("b").error(), "http request headers too large");

  // The end may arrive split over reads, down to one byte per read.
  http::HeadBuffer split;
  for (const char* piece : {"GET / HTTP/1.1\r", "\n", "\r", "\n"}) {
    // Worked out before append() changes the buffer. Two pieces are "\n", but only the second
    // finds "\r\n\r" already at the end, so true is expected for that one alone.
    const bool last = std::string_view(piece) == "\n" && split.bytes().ends_with("\r\n\r");
    EXPECT_EQ(split.append(piece), last) << split.bytes().size();
  }
  http::HeadBuffer carriage_returns;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(carriage_returns.append("\r"), false);
  // The last of the 1000 carriage returns and these three bytes form the end mark together. A
  // search that looked only at the new bytes, or gave up after a false start, would miss it.
  EXPECT_EQ(carriage_returns.append("\n\r\n"), true);

  // A complete head that overshoots the limit with body bytes fails as well.
  http::HeadBuffer overshoot;
  EXPECT_EQ(overshoot.append(std::string(http::header_limit - 10, 'a')), false);
  // The head alone would end 6 bytes under the limit, but with the 100 body bytes the total is 94
  // over it. The check applies to all buffered bytes, not to the head only.
  EXPECT_EQ(overshoot.append("\r\n\r\n" + std::string(100, 'b')).error(), "http request headers too large");
}

TEST(HttpHead, SplitsRequestHead) {
  using Headers = std::vector<http::Header>;
  struct Case {
    std::string name;
    std::string buffer;
    std::optional<std::string> failure;
    std::string request_line;
    Headers headers;
    std::string rest;
  };
  // The head ends at the first blank line, so a second one in the body stays in rest. A header is
  // split at its first colon, which leaves "2:3" as the value of x-two. The request line is not
  // trimmed, unlike names and values.
  const Case cases[] = {
      {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", std::nullopt,
       "CONNECT example.com:443 HTTP/1.1", {{"Host", "example.com:443"}}, ""},
      {"trims and keeps case and order", "GET http://a/ HTTP/1.1\r\n  X-One :  1 \r\nx-two:2:3\r\nEmpty:\r\n\r\n",
       std::nullopt, "GET http://a/ HTTP/1.1", {{"X-One", "1"}, {"x-two", "2:3"}, {"Empty", ""}}, ""},
      {"request line exactly as received", " GET  /  HTTP/1.0 \r\n\r\n", std::nullopt, " GET  /  HTTP/1.0 ", {}, ""},
      {"rest kept", "POST http://a/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello\r\n\r\nxx", std::nullopt,
       "POST http://a/ HTTP/1.1", {{"Content-Length", "10"}}, "hello\r\n\r\nxx"},
      {"latin-1 bytes kept", "GET / HTTP/1.1\r\nX-Name: caf\xe9\r\n\r\n", std::nullopt, "GET / HTTP/1.1",
       {{"X-Name", "caf\xe9"}}, ""},
      {"empty request line", "\r\nHost: a\r\n\r\n", "missing http request line", "", {}, ""},
      {"nothing before the end", "\r\n\r\n", "missing http request line", "", {}, ""},
      {"header without colon", "GET / HTTP/1.1\r\nBroken header\r\n\r\n", "invalid http header", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = http::parse_request_head(c.buffer);
    if (c.failure) {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head->request_line, c.request_line);
    // Compares the headers in order and with their case, since the request is later rebuilt from
    // this list.
    EXPECT_EQ(head->headers, c.headers);
    EXPECT_EQ(head->rest, c.rest);
  }
}

TEST(HttpHead, ReadsProxyAuthorization) {
  using Headers = std::vector<http::Header>;
  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::string> failure;
    std::string username, password;
  };
  const std::string alice = "Basic " + encode_base64("alice:s3cret:pw");
  // The rows follow the order of the checks: a value is present, the scheme is Basic followed by a
  // space, the base64 is strict, the payload has a colon. Only the first matching header counts,
  // so an empty one fails even with a valid one behind it. The payload is split at its first
  // colon, and both halves may be empty.
  const Case cases[] = {
      {"basic", {{"Proxy-Authorization", alice}}, std::nullopt, "alice", "s3cret:pw"},
      {"name any case, scheme any case", {{"PROXY-authorization", "bAsIc " + encode_base64("a:b")}}, std::nullopt,
       "a", "b"},
      {"first header wins", {{"Proxy-Authorization", alice}, {"proxy-authorization", "Basic !!"}}, std::nullopt,
       "alice", "s3cret:pw"},
      {"extra spaces", {{"Proxy-Authorization", "Basic    " + encode_base64("u:") + "  "}}, std::nullopt, "u", ""},
      {"empty user and password", {{"Proxy-Authorization", "Basic " + encode_base64(":")}}, std::nullopt, "", ""},
      {"utf-8 user", {{"Proxy-Authorization", "Basic " + encode_base64("\xc3\xa9:p")}}, std::nullopt,
       "\xc3\xa9", "p"},
      {"missing", {{"Host", "a"}}, "missing proxy authorization", "", ""},
      {"empty value", {{"Proxy-Authorization", ""}}, "missing proxy authorization", "", ""},
      {"first header empty", {{"Proxy-Authorization", ""}, {"Proxy-Authorization", alice}},
       "missing proxy authorization", "", ""},
      {"digest", {{"Proxy-Authorization", "Digest username=\"a\""}}, "unsupported proxy auth scheme", "", ""},
      {"basic only spaces", {{"Proxy-Authorization", "Basic    "}}, "unsupported proxy auth scheme", "", ""},
      {"basic alone", {{"Proxy-Authorization", "Basic"}}, "unsupported proxy auth scheme", "", ""},
      {"tab after scheme", {{"Proxy-Authorization", "Basic\t" + encode_base64("a:b")}},
       "unsupported proxy auth scheme", "", ""},
      {"not base64", {{"Proxy-Authorization", "Basic not-base64!"}}, "invalid proxy auth encoding", "", ""},
      {"bad padding", {{"Proxy-Authorization", "Basic YWI"}}, "invalid proxy auth encoding", "", ""},
      // Bytes that are not UTF-8 are ISO-8859-1, as Python's requests sends them.
      {"latin-1 user and password",
       {{"Proxy-Authorization", "Basic " + encode_base64("j\xfcrgen:p\xe4ssw\xf6rd")}}, std::nullopt,
       "j\xc3\xbcrgen", "p\xc3\xa4ssw\xc3\xb6rd"},
      {"utf-8 user and password",
       {{"Proxy-Authorization", "Basic " + encode_base64("j\xc3\xbcrgen:p\xc3\xa4ssw\xc3\xb6rd")}}, std::nullopt,
       "j\xc3\xbcrgen", "p\xc3\xa4ssw\xc3\xb6rd"},
      {"latin-1 byte ff", {{"Proxy-Authorization", "Basic " + encode_base64("\xff:pw")}}, std::nullopt, "\xc3\xbf",
       "pw"},
      {"latin-1 without colon", {{"Proxy-Authorization", "Basic " + encode_base64("j\xfcrgen")}},
       "invalid proxy auth payload", "", ""},
      {"no colon", {{"Proxy-Authorization", "Basic " + encode_base64("alice")}}, "invalid proxy auth payload", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto credentials = http::read_proxy_auth(c.headers);
    if (c.failure) {
      ASSERT_FALSE(credentials.has_value());
      EXPECT_EQ(credentials.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(credentials.has_value()) << credentials.error();
    EXPECT_EQ(credentials->username, c.username);
    EXPECT_EQ(credentials->password, c.password);
  }
}

// Both spellings of the credentials header must go, because they are meant for this gateway and
// not for the next proxy. The other headers, Proxy-Connection included, keep their order and text,
// and body bytes that were already read follow the blank line directly.
TEST(HttpHead, BuildsUpstreamRequestWithoutAnyProxyAuthorization) {
  http::RequestHead head{"CONNECT example.com:443 HTTP/1.1",
                         {{"Host", "example.com:443"},
                          {"Proxy-Authorization", "Basic YTpi"},
                          {"User-Agent", "curl/7.88"},
                          {"proxy-AUTHORIZATION", "Basic Yzpk"},
                          {"Proxy-Connection", "Keep-Alive"}},
                         "early body"};
  EXPECT_EQ(http::build_upstream_request(head),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: curl/7.88\r\n"
            "Proxy-Connection: Keep-Alive\r\n\r\nearly body");
}

// The three answers have no body and announce the close. Clients see these exact bytes, so a
// change in wording or header order must be made here too.
TEST(HttpHead, ErrorResponsesByteForByte) {
  EXPECT_EQ(http::proxy_auth_required_response(),
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Vardel\", charset=\"UTF-8\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http::bad_request_response(),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http::bad_gateway_response(),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  struct Case {
    std::string failure;
    std::string status;
  };
  // The status is chosen by the failure's text, so the messages of the parsers above are part of
  // the contract: reword one in a single place and its status may change. Four texts about
  // credentials give 407, four about the request 400, and the two connection errors 502.
  const Case cases[] = {
      {"missing proxy authorization", "407"},   {"unsupported proxy auth scheme", "407"},
      {"invalid proxy auth encoding", "407"},   {"invalid proxy auth payload", "407"},
      {"client closed before sending request headers", "400"}, {"http request headers too large", "400"},
      {"missing http request line", "400"},     {"invalid http header", "400"},
      {"cannot connect to upstream 127.0.0.1:9: Connection refused", "502"},
      {"Connection reset by peer", "502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // "HTTP/1.1 " is nine characters long, so the three at offset 9 are the status code.
    EXPECT_EQ(http::response_for_failure(c.failure).substr(9, 3), c.status);
  }
}

// The result looks like a Python socket address: two fields for IPv4, four for IPv6. The last row
// uses 7 and 2 because with two zeros a swap of these arguments would go unnoticed.
TEST(PeerText, WritesAddressTuples) {
  EXPECT_EQ(ipv4_peer_text("127.0.0.1", 5555), "('127.0.0.1', 5555)");
  EXPECT_EQ(ipv6_peer_text("::1", 5555, 0, 0), "('::1', 5555, 0, 0)");
  EXPECT_EQ(ipv6_peer_text("fe80::1", 80, 7, 2), "('fe80::1', 80, 7, 2)");
}

}  // namespace
}  // namespace vardel::gateway
