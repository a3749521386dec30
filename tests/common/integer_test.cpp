/*
 * Checks parse_integer for five integer types through one table. Since the result type is a
 * template argument while the table is runtime data, a switch on the type field picks the
 * instantiation, and the parsed number is turned back into decimal text so that the rows share one
 * result type. A row expects either that text or an exact error message. On the way,
 * integer_or_none is held to the same verdict on the same input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

#include "common/integer.hpp"
#include "tests/support/naming.hpp"

namespace vardel::common {
namespace {

enum class Type { u16, u32, u64, i32, i64 };

// One row of the table. An empty error means that the text must parse, and value is then compared;
// otherwise the error is compared and value plays no part.
struct IntegerCase {
  const char* label;
  Type type;
  std::string text;
  unsigned radix;
  std::string value;  // the parsed value in decimal, or empty when it fails
  std::string_view error;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the label for a failed
// row, where it would otherwise dump the bytes of the struct.
void PrintTo(const IntegerCase& c, std::ostream* out) { *out << c.label; }

template <typename Integer>
std::expected<std::string, std::string> parsed_text(const IntegerCase& c) {
  auto value = parse_integer<Integer>(c.text, c.radix);
  // Both functions must agree on whether the text is a number. The check is non-fatal, so the row
  // goes on to its own comparison.
  EXPECT_EQ(integer_or_none<Integer>(c.text, c.radix).has_value(), value.has_value());
  if (!value) return std::unexpected(value.error());
  // Decimal whatever the radix was: "1F90" in radix 16 comes back as "8080".
  return std::to_string(*value);
}

std::expected<std::string, std::string> parsed_text_of(const IntegerCase& c) {
  switch (c.type) {
    case Type::u16: return parsed_text<std::uint16_t>(c);
    case Type::u32: return parsed_text<std::uint32_t>(c);
    case Type::u64: return parsed_text<std::uint64_t>(c);
    case Type::i32: return parsed_text<std::int32_t>(c);
    case Type::i64: return parsed_text<std::int64_t>(c);
  }
  // The five enumerators return above; this covers a Type holding another value, and shows up as
  // an unexpected error text.
  return std::unexpected(std::string("no such type"));
}

class ParseInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ParseInteger, Table) {
  const IntegerCase& c = GetParam();
  auto parsed = parsed_text_of(c);
  if (c.error.empty()) {
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.value);
  } else {
    ASSERT_FALSE(parsed) << *parsed;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Compared as whole strings, so a change of wording in parse_integer has to be made here too.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalid = "invalid digit found in string";
constexpr std::string_view kLarge = "number too large to fit in target type";
constexpr std::string_view kSmall = "number too small to fit in target type";

// The rows sit on both sides of each limit, for example 65535 and 65536 for u16. "99999x" fixes
// which error wins: the value has already outgrown u16 when the x comes, yet the invalid digit is
// what must be reported. "1F90" in radix 16 is 4096 + 3840 + 144 = 8080, while in radix 10 its F
// is an invalid digit.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInteger,
    ::testing::Values(
        IntegerCase{"decimal", Type::u16, "8080", 10, "8080", ""},
        IntegerCase{"leading plus", Type::u16, "+80", 10, "80", ""},
        IntegerCase{"leading zeros", Type::u16, "0000080", 10, "80", ""},
        IntegerCase{"zero", Type::u16, "0", 10, "0", ""},
        IntegerCase{"largest u16", Type::u16, "65535", 10, "65535", ""},
        IntegerCase{"one above u16", Type::u16, "65536", 10, "", kLarge},
        IntegerCase{"far above u16", Type::u16, "99999999999999999999", 10, "", kLarge},
        IntegerCase{"empty", Type::u16, "", 10, "", kEmpty},
        IntegerCase{"plus alone", Type::u16, "+", 10, "", kInvalid},
        IntegerCase{"two plus signs", Type::u16, "++1", 10, "", kInvalid},
        IntegerCase{"minus on unsigned", Type::u16, "-1", 10, "", kInvalid},
        IntegerCase{"letter after digits", Type::u16, "80a", 10, "", kInvalid},
        IntegerCase{"letter after an overflow", Type::u16, "99999x", 10, "", kInvalid},
        IntegerCase{"leading space", Type::u32, " 1", 10, "", kInvalid},
        IntegerCase{"inner space", Type::u32, "1 2", 10, "", kInvalid},
        IntegerCase{"trailing line feed", Type::u32, "1\n", 10, "", kInvalid},
        IntegerCase{"hex prefix", Type::u32, "0x10", 10, "", kInvalid},
        IntegerCase{"fullwidth digit", Type::u32, "\xEF\xBC\x91", 10, "", kInvalid},
        IntegerCase{"largest u32", Type::u32, "4294967295", 10, "4294967295", ""},
        IntegerCase{"one above u32", Type::u32, "4294967296", 10, "", kLarge},
        IntegerCase{"largest u64", Type::u64, "18446744073709551615", 10, "18446744073709551615", ""},
        IntegerCase{"one above u64", Type::u64, "18446744073709551616", 10, "", kLarge},
        IntegerCase{"negative i32", Type::i32, "-42", 10, "-42", ""},
        IntegerCase{"minus zero", Type::i32, "-0", 10, "0", ""},
        IntegerCase{"smallest i32", Type::i32, "-2147483648", 10, "-2147483648", ""},
        IntegerCase{"one below i32", Type::i32, "-2147483649", 10, "", kSmall},
        IntegerCase{"largest i32", Type::i32, "+2147483647", 10, "2147483647", ""},
        IntegerCase{"one above i32", Type::i32, "2147483648", 10, "", kLarge},
        IntegerCase{"minus alone", Type::i32, "-", 10, "", kInvalid},
        IntegerCase{"plus and minus", Type::i32, "+-1", 10, "", kInvalid},
        IntegerCase{"smallest i64", Type::i64, "-9223372036854775808", 10, "-9223372036854775808", ""},
        IntegerCase{"one below i64", Type::i64, "-9223372036854775809", 10, "", kSmall},
        IntegerCase{"hex capitals", Type::u16, "1F90", 16, "8080", ""},
        IntegerCase{"hex small letters", Type::u16, "1f90", 16, "8080", ""},
        IntegerCase{"largest u16 in hex", Type::u16, "FFFF", 16, "65535", ""},
        IntegerCase{"hex above u16", Type::u16, "10000", 16, "", kLarge},
        IntegerCase{"no hex digit", Type::u16, "1G", 16, "", kInvalid},
        IntegerCase{"hex digit in decimal", Type::u16, "1F90", 10, "", kInvalid}),
    vardel::test_support::CaseLabel());

}  // namespace
}  // namespace vardel::common
