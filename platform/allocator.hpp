#pragma once
// The C library's allocator, as the program sets it up at start.

namespace vardel::platform {

// How many malloc arenas the process may have. glibc opens one more for each thread
// that allocates while the others are busy, up to eight per core, and keeps every one
// with its free memory and its maps for the rest of the run: 64 workers on a 15-core
// machine leave over a hundred. The workers spend their time waiting on files, sockets
// and children, not allocating, so a few arenas shared among them cost nothing that
// shows.
inline constexpr int kAllocatorArenas = 4;

// Bounds the arenas to kAllocatorArenas, before the first worker starts. Where the C
// library has no such setting (Windows' heap), nothing is done.
void bound_allocator_arenas();

}  // namespace vardel::platform
