// The process's use of the C allocator. The updater works in short bursts (a job run) and then
// waits for an hour or more; what the allocator keeps from a burst stays resident for all that
// time unless it is handed back.
#pragma once

#include <cstddef>

namespace zorvex::base {

// Caps the allocator's arenas at `arenas` (the main one included). Each thread that allocates
// while others do may otherwise get an arena of its own, and the pages it keeps outlive the
// thread; a few short-lived job threads do not need that. Call once, before any thread starts.
void LimitAllocatorArenas(int arenas);

// Gives every allocation of at least `bytes` pages of its own, handed back to the system when it
// is freed. The allocator otherwise raises this threshold to the size of each such block freed
// (up to 32 MiB), after which a run's large buffers (a download's 512 KiB receive buffer, the
// copies of a document) come from an arena, and the pieces of them that outlive the run keep
// their pages resident. Call once, before any thread starts.
void MapLargeAllocations(size_t bytes);

// Hands the free pages of every arena back to the system, at the end of a burst of work.
// Cheap for a heap of a few MiB; allocations still in use are untouched.
void ReleaseFreeMemory();

}  // namespace zorvex::base
