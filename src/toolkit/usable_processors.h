// How many processors this process may run on at once.
#pragma once

#include <cstddef>

namespace dravik::toolkit {

// The processors of the calling thread's affinity mask (taskset, a container's cpuset), lowered to
// the control group's processor quota where one is set (rounded up); never less than one. The
// machine's core count overstates it whenever either limit is set, and threads sized by it then
// queue for processors they cannot have.
std::size_t UsableProcessors();

}  // namespace dravik::toolkit
