#include "stats/tracer/host_name.h"

#include <unistd.h>

#include <chrono>

namespace dravik::tracer {

std::string HostName() {
  struct Cached {
    std::string name;
    std::chrono::steady_clock::time_point read;
    bool valid = false;
  };
  // A copy on each thread: the name changes rarely, and one shared copy would need a lock on
  // every request.
  thread_local Cached cached;
  const auto now = std::chrono::steady_clock::now();
  if (!cached.valid || now - cached.read >= std::chrono::seconds(1)) {
    char buffer[256];
    if (::gethostname(buffer, sizeof buffer) != 0) {
      cached.name = "unknown";
    } else {
      buffer[sizeof buffer - 1] = '\0';
      cached.name = buffer;
    }
    cached.read = now;
    cached.valid = true;
  }
  return cached.name;
}

}  // namespace dravik::tracer
