#pragma once
// A process descriptor (pidfd): it becomes readable when the process ends, and
// watching it neither reaps the process nor takes its exit status, so the owner of
// the child still reads that with waitpid.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/linux/descriptor.hpp"

namespace vardel::platform {

// The descriptor of process `pid`; the system's text when it cannot be opened
// (a process that is gone and reaped answers "No such process").
std::expected<std::unique_ptr<Descriptor>, std::string> open_process_descriptor(std::uint32_t pid);

}  // namespace vardel::platform
