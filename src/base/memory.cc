#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zorvex::base {

void LimitAllocatorArenas(int arenas) {
#if defined(__GLIBC__)
  if (arenas > 0) (void)mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace zorvex::base
