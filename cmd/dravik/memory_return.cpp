#include "memory_return.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "config/store.h"
#include "toolkit/thread_role.h"

namespace dravik {
namespace {

// The process's resident bytes from /proc/self/statm (its second field, in pages); 0 when it
// cannot be read.
std::size_t residentBytes(int statm) {
  char text[128];
  const ssize_t n = ::pread(statm, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  const char* end = text + n;
  const char* at = text;
  while (at < end && *at != ' ') ++at;
  std::size_t pages = 0;
  if (at >= end || std::from_chars(at + 1, end, pages).ec != std::errc()) return 0;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Resident bytes that the allocator does not hand out now: its free pages still resident, and
// what is resident outside it (the program's code, stacks), which stays much the same.
std::size_t heldFree(int statm) {
  const std::size_t resident = residentBytes(statm);
  const struct mallinfo2 info = ::mallinfo2();
  const std::size_t inUse = info.uordblks + info.hblkhd;
  return resident > inUse ? resident - inUse : 0;
}

// The processor time the process has taken so far.
std::chrono::microseconds processorTime() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
  auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

}  // namespace

std::chrono::milliseconds MemoryReturnSetting() {
  constexpr std::string_view key = "qorvanta/service/api/server/memory_return";
  if (config::GetString(key).empty()) return MemoryReturnPeriod;
  return std::chrono::duration_cast<std::chrono::milliseconds>(config::GetDuration(key));
}

MemoryReturn::MemoryReturn(std::chrono::milliseconds period) {
  if (period.count() <= 0) return;
  thread_ = std::jthread([period](std::stop_token stop) {
    toolkit::SetThreadRole("dravik-memory", toolkit::ThreadRole::Batch);
    const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) return;
    std::mutex mu;
    std::condition_variable_any wake;
    std::size_t mark = heldFree(statm);
    auto last = std::chrono::steady_clock::now() - period;
    auto cpu = processorTime();
    std::unique_lock lock(mu);
    // True only once a stop is asked for: the wait then gives back what the check gives back, and
    // a check that never held would wait no more after a stop and never end the loop.
    while (!wake.wait_for(lock, stop, std::chrono::seconds(1), [&stop] { return stop.stop_requested(); })) {
      const std::size_t held = heldFree(statm);
      const auto now = std::chrono::steady_clock::now();
      // A busy process would fault the pages in again at once: it gives them back less often.
      const auto used = processorTime();
      const bool quiet = used - cpu < MemoryReturnQuietProcessorTime;
      cpu = used;
      if (held > mark + MemoryReturnSlack && now - last >= (quiet ? period : period * MemoryReturnBusyFactor)) {
        (void)::malloc_trim(0);
        last = now;
        mark = heldFree(statm);
      } else if (held < mark) {
        mark = held;
      }
    }
    ::close(statm);
  });
}

}  // namespace dravik
