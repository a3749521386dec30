#include "platform/allocator.hpp"

namespace vardel::platform {

// The process heap has no arenas per thread to bound.
void bound_allocator_arenas() {}

}  // namespace vardel::platform
