// What lives only as long as one command or data link.
#pragma once

#include <atomic>
#include <memory>

#include "brisqkit/client.h"
#include "brisqkit/tcp_conn.h"
#include "toolkit/bounded_queue.h"

namespace brisqkit {

// An event for the command loop: a heartbeat tick, an answer from the receiver, or a wake-up after
// a request was queued.
struct CmdEvent {
  enum Kind { Tick, Answer, Wake } kind = Wake;
  brisq_cmd_instr instr;
};

struct Client::CmdSession {
  explicit CmdSession(std::shared_ptr<TcpConn> c) : conn(std::move(c)) {}
  std::shared_ptr<TcpConn> conn;
  // Ticks, answers and wake-ups; the receiver closes it when it ends.
  dravik::toolkit::BoundedQueue<CmdEvent> events{16};
  // Requests sent and not yet answered, oldest first.
  dravik::toolkit::BoundedQueue<brisq_cmd_instr> outstanding{10};
  std::atomic<bool> tickPending{false};
  // Set once the link is being closed on purpose, so its read failure is not reported again.
  std::atomic<bool> ending{false};
};

struct Client::DataSession {
  DataSession(std::shared_ptr<TcpConn> c, std::uint64_t g) : conn(std::move(c)), gen(g) {}
  std::shared_ptr<TcpConn> conn;
  // The authentication whose key opened the link.
  const std::uint64_t gen;
  std::atomic<bool> ending{false};
};

// Waits for the duration or until the token asks to stop; true when the whole time passed.
bool SleepFor(std::stop_token st, std::chrono::nanoseconds duration);

// Set on the command task, whose own requests must never wait for room in the queue it drains.
extern thread_local const Client* commandTaskOf;

// A 63-bit number from the package's reconnect-jitter generator.
std::uint64_t JitterRandom63();

}  // namespace brisqkit
