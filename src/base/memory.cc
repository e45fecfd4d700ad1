/*
 * Tunes glibc's allocator through mallopt and malloc_trim; with any other C library each call does
 * nothing with its argument.
 */
#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zorvex::base {

void LimitAllocatorArenas(int arenas) {
#if defined(__GLIBC__)
  // A cap of zero or below leaves glibc's default in place.
  if (arenas > 0) (void)mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void MapLargeAllocations(size_t bytes) {
#if defined(__GLIBC__)
  if (bytes > 0) (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace zorvex::base
