/*
 * Caps the number of malloc arenas glibc may create at kAllocatorArenas.
 */
#include "platform/allocator.hpp"

#include <malloc.h>

namespace vardel::platform {

void bound_allocator_arenas() { ::mallopt(M_ARENA_MAX, kAllocatorArenas); }

}  // namespace vardel::platform
