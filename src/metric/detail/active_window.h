// The default window of a metric's "_active" flag: the last 8 hours.
#pragma once

#include <chrono>
#include <cstdint>

namespace dravik::metric::detail {

inline constexpr std::int64_t kActiveWindow = 28800;

// Fills an unset (0) start with now less the window and an unset end with now, in Unix seconds.
inline void defaultActiveWindow(std::int64_t& start, std::int64_t& end) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (start == 0) start = now - kActiveWindow;
  if (end == 0) end = now;
}

}  // namespace dravik::metric::detail
