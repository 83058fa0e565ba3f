// The memcached servers a benchmark runs against: DRAVIK_TEST_MEMCACHE (a comma list; the test
// services of scripts/services), else the default port on loopback.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace dravik::bench {

inline std::vector<std::string> MemcacheServers() {
  std::vector<std::string> out;
  const char* env = std::getenv("DRAVIK_TEST_MEMCACHE");
  std::stringstream list(env != nullptr ? env : "127.0.0.1:11211");
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace dravik::bench
