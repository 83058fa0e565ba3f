#include "malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace dravik {

void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, MallocArenas);
  // Either one set by the environment stops the library adjusting the other, so both stay as given.
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr && std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(MallocKeptTopBytes));
    (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(MallocKeptTopBytes));
  }
}

}  // namespace dravik
