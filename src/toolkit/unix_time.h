// The current time in whole seconds since the Unix epoch, as records and statements carry it.
#pragma once

#include <chrono>
#include <cstdint>

namespace dravik::toolkit {

inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace dravik::toolkit
