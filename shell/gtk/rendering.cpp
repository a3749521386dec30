/*
 * Turns an optional environment value into an acceleration policy, leaving the reading of the text
 * to the shared flag helper.
 */
#include "shell/gtk/rendering.hpp"

#include "common/environment_flag.hpp"

namespace vardel::shell::gtk {

HardwareAcceleration hardware_acceleration_from(const std::optional<std::string>& value) {
  return common::environment_flag_on(value) ? HardwareAcceleration::webkit_default : HardwareAcceleration::off;
}

}  // namespace vardel::shell::gtk
