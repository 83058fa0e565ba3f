// The loopback ports the tests hand to the servers and fake peers they start. The kernel gives an
// outgoing connection of any process a port of its ephemeral range, so a port of that range that
// was free when a test chose it can be taken before the server binds it; these come from below the
// range (as scripts/services chooses its servers' ports), each claimed machine-wide for the life of
// the process that chose it, so that no other test process chooses it meanwhile (a server restarted
// on its port finds it free), and checked free by a bind when chosen.
// No port is handed out twice in one process: what a process pools by a peer's address (a
// transport with the TLS material of the suite that made it, a kept-alive connection) never meets
// a later peer on the same address.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <unordered_set>

namespace dravik::testsupport {

// Hands out ports: one serves the whole process (TestPort, ListenOnTestPort); a second one in a
// process stands for another test process.
class PortChooser {
 public:
  struct Range {
    std::uint16_t first = 0, last = 0;
  };
  PortChooser();
  ~PortChooser();
  PortChooser(const PortChooser&) = delete;
  PortChooser& operator=(const PortChooser&) = delete;
  // Calls `take` with candidate ports claimed by no chooser until it accepts one, which is then
  // handed out and stays claimed. Throws std::runtime_error when no port is found.
  std::uint16_t Choose(const std::function<bool(std::uint16_t)>& take);

 private:
  bool claim(std::uint16_t port, bool take);
  const Range range_;
  std::mutex mu_;
  std::mt19937 random_;
  std::unordered_set<std::uint16_t> given_;
  int claims_ = -1;
};

// A port free when chosen, for a server that binds it moments later: a server of another test
// process can still take it first (rarely), so a server that cannot listen on it is started again
// on another. Throws std::runtime_error when no port is found.
std::uint16_t TestPort();

// A socket listening on 127.0.0.1 at a port of the same kind, bound here so that nothing can take
// it meanwhile: another port is tried while one is taken. The port is written to `port`. Throws
// std::runtime_error when no port is found.
int ListenOnTestPort(std::uint16_t& port, int backlog);

}  // namespace dravik::testsupport
