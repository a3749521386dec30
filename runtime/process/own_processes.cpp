#include "runtime/process/own_processes.hpp"

#include "common/integer.hpp"
#include "platform/tool_output.hpp"

namespace vardel::runtime {

std::optional<std::uint32_t> pid_from_pid_file(std::string_view text) {
  return common::integer_or_none<std::uint32_t>(platform::trim_whitespace(text));
}

bool is_own_sidecar_image(std::string_view lower_image_name) {
  // vardel-dev-helper is the stand-in helper the quick start and the tests run.
  for (std::string_view name : {"desktop-shell", "vardel-helper", "vardel-gateway", "vardel-dev-helper"}) {
    if (lower_image_name.find(name) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace vardel::runtime
