#pragma once
// Integers from text, as strict as a configuration value or a tool's column needs:
// an optional leading "+" (or "-" for a signed type), then digits of the radix and
// nothing else, no white space; the value must fit the type.
//
// Failures are fixed texts that callers pass on as the cause. A character that is not
// a digit is reported even when the digits before it already overflowed: "99999x" is
// an invalid digit for every type, never a number too large.
#include <concepts>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vardel::common {

inline constexpr std::string_view kEmptyIntegerText = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntegerTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kIntegerTooSmall = "number too small to fit in target type";

namespace integer_detail {

// The value of c as a digit (0-9, then a-z or A-Z for 10-35); radix when it is none.
constexpr unsigned digit_value(char c, unsigned radix) {
  unsigned value = radix;
  if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') value = static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') value = static_cast<unsigned>(c - 'A') + 10;
  return value < radix ? value : radix;
}

inline std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace integer_detail

// radix: 2 to 36.
template <typename Integer>
  requires(std::integral<Integer> && !std::same_as<Integer, bool>)
std::expected<Integer, std::string> parse_integer(std::string_view text, unsigned radix = 10) {
  using Magnitude = std::make_unsigned_t<Integer>;
  using integer_detail::failure;
  if (text.empty()) return failure(kEmptyIntegerText);
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<Integer> && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return failure(kInvalidDigit);

  const auto most = static_cast<Magnitude>(std::numeric_limits<Integer>::max());
  const Magnitude limit = negative ? static_cast<Magnitude>(most + 1U) : most;
  Magnitude value = 0;
  bool out_of_range = false;
  for (char c : text) {
    const unsigned digit = integer_detail::digit_value(c, radix);
    if (digit >= radix) return failure(kInvalidDigit);
    if (out_of_range) continue;  // the remaining characters are still checked
    if (value > (limit - digit) / radix) {
      out_of_range = true;
      continue;
    }
    value = static_cast<Magnitude>(value * radix + digit);
  }
  if (out_of_range) return failure(negative ? kIntegerTooSmall : kIntegerTooLarge);
  return negative ? static_cast<Integer>(static_cast<Magnitude>(Magnitude{0} - value)) : static_cast<Integer>(value);
}

// The same for a caller that needs no cause: nothing on every failure.
template <typename Integer>
std::optional<Integer> integer_or_none(std::string_view text, unsigned radix = 10) {
  auto value = parse_integer<Integer>(text, radix);
  return value ? std::optional<Integer>(*value) : std::nullopt;
}

}  // namespace vardel::common
