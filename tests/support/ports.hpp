#pragma once
#include <cstdint>

namespace vardel::test_support {

// A loopback TCP port that was free a moment ago (the system picked it).
std::uint16_t free_port();

}  // namespace vardel::test_support
