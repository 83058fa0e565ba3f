// The host's name as answers and spans show it.
#pragma once

#include <string>

namespace dravik::tracer {

// The host's name, read from the system at most once a second on each thread (every request
// asks for it); "unknown" when the system gives none.
std::string HostName();

}  // namespace dravik::tracer
