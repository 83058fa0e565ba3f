#include "malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace dravik {

void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)mallopt(M_ARENA_MAX, MallocArenas);
}

}  // namespace dravik
