// The process's use of the C allocator. The updater works in short bursts (a job run) and then
// waits for an hour or more; what the allocator keeps from a burst stays resident for all that
// time unless it is handed back.
#pragma once

namespace zorvex::base {

// Caps the allocator's arenas at `arenas` (the main one included). Each thread that allocates
// while others do may otherwise get an arena of its own, and the pages it keeps outlive the
// thread; a few short-lived job threads do not need that. Call once, before any thread starts.
void LimitAllocatorArenas(int arenas);

// Hands the free pages of every arena back to the system, at the end of a burst of work.
// Cheap for a heap of a few MiB; allocations still in use are untouched.
void ReleaseFreeMemory();

}  // namespace zorvex::base
