#pragma once
// Whether an environment value switches something on. One rule for every flag:
// surrounding white space (space, tab, line feed, vertical tab, form feed, carriage
// return) is trimmed, ASCII letters compare without case, and "1", "true", "yes" and
// "on" mean on. Anything else, and no value at all, means off.
#include <optional>
#include <string>
#include <string_view>

namespace vardel::common {

bool environment_flag_on(std::string_view value);
bool environment_flag_on(const std::optional<std::string>& value);

}  // namespace vardel::common
