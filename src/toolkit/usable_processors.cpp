/*
 * Takes the smaller of two limits: the processors in the affinity mask, and the lowest CPU quota
 * among the process's control group and the groups above it. A quota that cannot be read sets no
 * limit, and the result is at least one.
 */
#include "toolkit/usable_processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace dravik::toolkit {
namespace {

std::size_t affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  return std::max(1u, std::thread::hardware_concurrency());
}

// "quota period" of a cgroup v2 cpu.max file, as whole processors rounded up; none for "max".
std::optional<std::size_t> quotaOf(const std::string& dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota;
  std::string period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  std::uint64_t q = 0;
  std::uint64_t p = 0;
  if (std::from_chars(quota.data(), quota.data() + quota.size(), q).ec != std::errc{} ||
      std::from_chars(period.data(), period.data() + period.size(), p).ec != std::errc{} || q == 0 || p == 0) {
    return std::nullopt;
  }
  // A quota of 150000 in a period of 100000 gives 249999 / 100000 = 2; the zero test above guards
  // the division.
  return static_cast<std::size_t>((q + p - 1) / p);
}

// The smallest quota of the process's cgroup v2 group and the groups above it.
std::optional<std::size_t> cgroupProcessors() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::string path;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<std::size_t> least;
  for (;;) {
    if (auto q = quotaOf("/sys/fs/cgroup" + path); q && (!least || *q < *least)) least = q;
    if (path == "/") break;
    const auto slash = path.rfind('/');
    // "/a/b" is followed by "/a" and then "/", where the loop ends; the leading slash checked
    // above means rfind finds one.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return least;
}

}  // namespace

std::size_t UsableProcessors() {
  std::size_t n = affinityProcessors();
  if (auto quota = cgroupProcessors()) n = std::min(n, *quota);
  return std::max<std::size_t>(n, 1);
}

}  // namespace dravik::toolkit
