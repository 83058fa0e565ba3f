#include "support/ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace dravik::testsupport {
namespace {

// Ports tried before giving up: a range of some 11,000, even with half of it claimed by the test
// processes running at once, is never this unlucky.
constexpr int kTries = 2000;

// Below the kernel's ephemeral range when there is room for it, else above it; in the upper half
// of that room, since scripts/services chooses its servers' ports in the lower half and keeps them
// while one of its servers is stopped for a test, where a bind here would find the port free.
PortChooser::Range choosable() {
  unsigned low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (unsigned l = 0, h = 0; in >> l >> h && l <= h && h <= 65535) low = l, high = h;
  if (low > 12000) return {static_cast<std::uint16_t>(10000 + (low - 10000) / 2), static_cast<std::uint16_t>(low - 1)};
  if (high >= 65000) throw std::runtime_error("no loopback ports outside the kernel's ephemeral range");
  return {static_cast<std::uint16_t>(high + 1 + (65535 - high) / 2), 65535};
}

}  // namespace

// Every port a chooser hands out is claimed, for as long as the chooser lives, by a lock on the
// port's byte of one file that all test processes open: another process's chooser passes it by.
// The lock belongs to the chooser's own open file (the programs a test starts close their copy when
// they begin) and ends with the process however it ends, so no claim outlives a killed run.
PortChooser::PortChooser() : range_(choosable()) {
  std::random_device device;
  std::seed_seq seed{device(), device(), static_cast<unsigned>(::getpid())};
  random_.seed(seed);
  claims_ = ::open("/tmp/dravik-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Test processes of other users claim in the same file.
  if (claims_ >= 0) (void)::fchmod(claims_, 0666);
}

PortChooser::~PortChooser() {
  if (claims_ >= 0) ::close(claims_);
}

bool PortChooser::claim(std::uint16_t port, bool take) {
  // Without the file (another user's, not writable) ports are chosen as before, at random.
  if (claims_ < 0) return true;
  struct flock lock{};
  lock.l_type = take ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  if (::fcntl(claims_, F_OFD_SETLK, &lock) == 0) return true;
  // Only another process's claim refuses a port; a kernel without these locks claims nothing.
  return errno != EAGAIN && errno != EACCES;
}

std::uint16_t PortChooser::Choose(const std::function<bool(std::uint16_t)>& take) {
  std::lock_guard lock(mu_);
  std::uniform_int_distribution<unsigned> pick(range_.first, range_.last);
  for (int i = 0; i < kTries; ++i) {
    const auto port = static_cast<std::uint16_t>(pick(random_));
    if (given_.contains(port) || !claim(port, true)) continue;
    if (!take(port)) {
      claim(port, false);
      continue;
    }
    given_.insert(port);
    return port;
  }
  throw std::runtime_error("no free loopback port found below the kernel's ephemeral range");
}

namespace {

PortChooser& chooser() {
  static PortChooser c;
  return c;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

std::uint16_t TestPort() {
  return chooser().Choose([](std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Without SO_REUSEADDR: a port that still has connections closing counts as taken, as it may
    // for a server that binds it without that option.
    const sockaddr_in sa = loopback(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
  });
}

int ListenOnTestPort(std::uint16_t& port, int backlog) {
  int fd = -1;
  port = chooser().Choose([&](std::uint16_t candidate) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("test port: socket failed: ") + std::strerror(errno));
    // As every listener of the fakes: connections still closing on the port do not hold it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = loopback(candidate);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, backlog) == 0) return true;
    ::close(fd);
    fd = -1;
    return false;
  });
  return fd;
}

}  // namespace dravik::testsupport
