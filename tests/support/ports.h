// The loopback ports the tests hand to the servers and fake peers they start. The kernel gives an
// outgoing connection of any process a port of its ephemeral range, so a port of that range that
// was free when a test chose it can be taken before the server binds it; these come from below the
// range (as scripts/services chooses its servers' ports), at random so that the test processes
// running at once rarely choose the same one, and each is checked free by a bind when chosen.
// No port is handed out twice in one process: what a process pools by a peer's address (a
// transport with the TLS material of the suite that made it, a kept-alive connection) never meets
// a later peer on the same address.
#pragma once

#include <cstdint>

namespace dravik::testsupport {

// A port free when chosen, for a server that binds it moments later: a server of another test
// process can still take it first (rarely), so a server that cannot listen on it is started again
// on another. Throws std::runtime_error when no port is found.
std::uint16_t TestPort();

// A socket listening on 127.0.0.1 at a port of the same kind, bound here so that nothing can take
// it meanwhile: another port is tried while one is taken. The port is written to `port`. Throws
// std::runtime_error when no port is found.
int ListenOnTestPort(std::uint16_t& port, int backlog);

}  // namespace dravik::testsupport
