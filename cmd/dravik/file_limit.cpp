/*
 * Raises the process's open-file limit at start-up and warns when it stays too low for the
 * configured load. SetFileDescriptorLimit tries the fixed target first and returns silently if
 * that works; otherwise it lifts the soft limit as far as it can and compares the outcome with
 * FileDescriptorNeed. That sum reads the configuration store, so the settings must be loaded
 * before the call.
 */
#include "file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "cache/protocol_client.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "server/server.h"

namespace dravik {
namespace {

constexpr std::uint64_t kReserve = 64;
// An event loop holds its poller and its wake-up descriptor.
constexpr std::uint64_t kPerIOThread = 2;

// Zero counts as unset and gives the fallback.
std::uint64_t settingOr(std::string_view key, std::uint64_t fallback) {
  const std::uint64_t value = config::GetUint64(key);
  return value == 0 ? fallback : value;
}

}  // namespace

std::uint64_t FileDescriptorNeed() {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  const std::uint64_t ioThreads = settingOr(server::KeyServerIOThreads, std::max(1u, std::thread::hardware_concurrency()));
  const std::uint64_t workers = settingOr(server::KeyServerWorkers, server::DefaultServerWorkers);
  const std::uint64_t queue = settingOr(server::KeyServerQueue, server::DefaultServerQueue);
  // A negative maximum counts as none; cast unclamped, it would become a huge unsigned number.
  const auto dbConns = static_cast<std::uint64_t>(std::max<std::int64_t>(config::DBMaxConns(), 0));
  const std::uint64_t cacheConns = config::CacheServers().size() * cache::ProtocolOptions{}.MaxIdleConns;
  return kReserve + ioThreads * kPerIOThread + 2 * workers + queue + dbConns + cacheConns;
}

void SetFileDescriptorLimit(logger::Logger& log) {
  rlimit limit{MaxFileDescriptors, MaxFileDescriptors};
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  // Saved at once, because later calls may overwrite errno and both warnings report this first
  // refusal.
  const int refused = errno;

  // Without the right to raise the hard limit the soft one still goes as high as the hard one.
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    log.Warnf("unable to set file descriptor limit: {}", std::strerror(refused));
    return;
  }
  if (current.rlim_cur < current.rlim_max) {
    rlimit raised{current.rlim_max, current.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) current = raised;
  }
  const std::uint64_t need = FileDescriptorNeed();
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < need) {
    log.Warnf("unable to set file descriptor limit: {}; the limit stays at {}, below the {} the settings need",
              std::strerror(refused), static_cast<std::uint64_t>(current.rlim_cur), need);
  }
}

}  // namespace dravik
