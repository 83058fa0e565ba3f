// The process's open-file limit at start-up.
#pragma once

#include <cstdint>

#include "logger/logger.h"

namespace dravik {

// The open-file limit that start-up sets, soft and hard.
inline constexpr std::uint64_t MaxFileDescriptors = 65535;

// The descriptors the settings may hold open at once: the database pool, the memcache clients'
// idle connections, a client connection for each handler worker and each request waiting for one
// plus an outgoing connection per worker, and a reserve for the listeners, log files and event
// loops.
std::uint64_t FileDescriptorNeed();

// Sets both open-file limits to MaxFileDescriptors. Where the process may not raise the hard
// limit, the soft limit goes up to the hard one instead, and a warning is written only when that
// is still below FileDescriptorNeed.
void SetFileDescriptorLimit(logger::Logger& log);

}  // namespace dravik
