// Callers the server does not control, all at once against one server process: 1,000 idle
// connections, headers trickled byte by byte, a body announced larger than sent, a header block
// over the limit, pipelined requests and callers that leave mid-answer. /health keeps answering
// meanwhile and the server serves normally afterwards.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "server/frame_fixture.h"
#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;
using server::frametest::Connection;
using server::frametest::RequestText;

void raiseFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(HostileCallersTest, HealthKeepsAnsweringWhileHostileCallersHoldConnections) {
  raiseFileLimit();
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  const std::string& address = srv.PublicAddress();

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Connection>(address));
    ASSERT_TRUE(idle.back()->Connected()) << "connection " << i;
  }
  // Announced larger than sent: the server waits for the rest, never answers from a partial body.
  std::vector<std::unique_ptr<Connection>> partial;
  for (int i = 0; i < 20; ++i) {
    partial.push_back(std::make_unique<Connection>(address));
    partial.back()->Send("PUT /user/70001 HTTP/1.1\r\nHost: x\r\nX-Qorvanta-Auth-Token: " + srv.Token() +
                         "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"firstname\":");
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> hostile;
  // Headers one byte at a time.
  for (int t = 0; t < 8; ++t) {
    hostile.emplace_back([&] {
      Connection c(address);
      std::string text = RequestText("GET", "/health", {}, "X-Slow: " + std::string(200, 'a') + "\r\n");
      for (char ch : text) {
        if (stop || !c.Send(std::string_view(&ch, 1))) return;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  // Callers that send a request and reset the connection before or during the answer, one after
  // another (a flood of them is load, which the bounded queue sheds with 503 by design).
  hostile.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      Connection c(address);
      c.Send("GET /user?size=20 HTTP/1.1\r\nHost: x\r\nX-Qorvanta-Auth-Token: " + srv.Token() + "\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 * 5));
      c.Reset();
      std::this_thread::sleep_for(20ms);
    }
  });

  // Meanwhile /health, pipelined requests and an oversized header block get their answers.
  for (int i = 0; i < 20; ++i) {
    auto r = Fetch(srv.Public() + "/health", {}, 10s);
    EXPECT_EQ(r.status, 200) << "health " << i;
    // Generous for a sanitizer build on a loaded machine; the latency goal is bench/soak.sh's.
    EXPECT_LT(r.took, 3s) << "health " << i;
    std::this_thread::sleep_for(100ms);
  }
  {
    Connection c(address);
    ASSERT_TRUE(c.Send(RequestText("GET", "/health") + RequestText("GET", "/health") + RequestText("GET", "/health")));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Read().status, 200) << "pipelined " << i;
  }
  {
    Connection c(address);
    c.Send(RequestText("GET", "/health", {}, "X-Big: " + std::string(2 << 20, 'b') + "\r\n"));
    auto a = c.Read();
    EXPECT_TRUE(!a.ok || (a.status >= 400 && a.status < 500)) << a.status;
  }

  stop = true;
  for (auto& t : hostile) t.join();
  // A body cut short is never acted on.
  EXPECT_EQ(srv.Database().FirstValue("SELECT firstname FROM users WHERE user_id = 70001"), "Sys");
  idle.clear();
  partial.clear();
  for (int i = 0; i < 5; ++i) {
    auto r = Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s);
    EXPECT_EQ(r.status, 200) << r.body << "\n" << srv.Log();
  }
  EXPECT_TRUE(srv.Running());
}

}  // namespace
}  // namespace dravik::systemtest
