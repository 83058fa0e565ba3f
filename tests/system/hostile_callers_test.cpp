// Callers the server does not control, all at once against one server process: 1,000 idle
// connections, headers trickled byte by byte, a body announced larger than sent, a header block
// over the limit, pipelined requests and callers that leave mid-answer. /health keeps answering
// meanwhile, the server serves normally afterwards, and it holds no more sockets, threads or
// database connections than before.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/frame_fixture.h"
#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;
using server::frametest::Connection;
using server::frametest::RequestText;

// The server's threads with their names, from its profiling page ("" without an answer).
std::string threadsPage(const ServerProcess& srv) {
  auto page = Fetch(srv.Internal() + "/debug/pprof/threads", {}, 10s);
  return page.status == 200 && page.body.starts_with("threads: ") ? page.body : std::string();
}

// How many threads the page lists (-1 without one).
int threadCount(const std::string& page) { return page.empty() ? -1 : std::atoi(page.c_str() + 9); }

// The connections of callers the process holds: its sockets on the local side of a connection to
// one of its listeners' ports (its connections to the back ends are not counted). Counted by inode:
// the kernel's table may change between two reads of one pass (the other suites' connections come
// and go by the thousand), and a line it shifted is then read twice.
int callerConnections(const ServerProcess& srv) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(srv.Pid()) + "/fd", ec)) {
    std::error_code ignored;
    std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const std::string& address : {srv.PublicAddress(), srv.Internal()})
    ports.insert(std::atoi(address.substr(address.rfind(':') + 1).c_str()));
  std::ifstream table("/proc/" + std::to_string(srv.Pid()) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  std::set<std::string> held;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const int port = static_cast<int>(std::strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
    if (state != "0A" && ports.contains(port) && inodes.contains(inode)) held.insert(inode);
  }
  return static_cast<int>(held.size());
}

// The database connections the statistics page counts as in use.
int sqlInUse(const ServerProcess& srv) {
  auto page = nlohmann::json::parse(Fetch(srv.Public() + "/stats", srv.Token(), 10s).body, nullptr, false);
  if (!page.is_object()) return -1;
  for (const auto& [name, metric] : page.items()) {
    if (name.find("in_use") != std::string::npos && name.find("sql") != std::string::npos && metric.is_object())
      return metric.value("_value", -1);
  }
  return -1;
}

// The connection's next answer within the limit (each of its own reads gives up after a minute).
server::frametest::RawAnswer nextAnswerWithin(Connection& c, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  server::frametest::RawAnswer a;
  while (!a.ok && std::chrono::steady_clock::now() < until) a = c.Read();
  return a;
}

void raiseFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(HostileCallersTest, HealthKeepsAnsweringWhileHostileCallersHoldConnections) {
  raiseFileLimit();
  // The callers hold their connections for as long as the test keeps them. The server's own 3 s for
  // a request's header would let the idle ones go before a busy machine had them all accepted and
  // counted, and would close a connection whose caller's leaving the server missed, hiding it from
  // the count of leaks at the end. A request held up by the callers would wait for them to be let
  // go: at none of the server's limits before ten minutes, far from the bound on /health below.
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_IDLE_TIMEOUT", "10m"},
                             {"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "10m"},
                             {"QORVANTA_SERVICE_API_SERVER_BODY_RATE_GRACE", "10m"}});
  ASSERT_TRUE(srv.Start());
  const std::string& address = srv.PublicAddress();
  // What a server that has served a few requests holds.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token()).status, 200);
  // The profiling page answers on the internal listener; a busy machine may make it slow to.
  std::string pageBefore;
  ASSERT_TRUE(Eventually([&] { return threadCount(pageBefore = threadsPage(srv)) > 0; }, 30s)) << srv.Log();
  // The span recorder starts its watch of the host's addresses with the first span it converts,
  // which on a busy machine may come well after the answers above; the server holds it from then
  // on. Where the kernel refuses the watch it never comes, and the wait only ends at its bound.
  Eventually(
      [&] {
        if (std::string page = threadsPage(srv); !page.empty()) pageBefore = std::move(page);
        return pageBefore.find("\"address-watch\"") != std::string::npos;
      },
      15s);
  const int threadsBefore = threadCount(pageBefore);

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Connection>(address));
    ASSERT_TRUE(idle.back()->Connected()) << "connection " << i;
  }
  // The measure of leaks below sees them, once the server has taken them from its backlog (slow
  // under a sanitizer on a busy machine; one pass over the kernel's table takes seconds then).
  EXPECT_TRUE(Eventually([&] { return callerConnections(srv) >= 1000; }, 60s)) << callerConnections(srv);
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
    auto r = Fetch(srv.Public() + "/health", {}, 60s);
    EXPECT_EQ(r.status, 200) << "health " << i;
    // The latency goal is bench/soak.sh's; this is only that no hostile caller holds it up.
    EXPECT_LT(r.took, 15s) << "health " << i;
    std::this_thread::sleep_for(100ms);
  }
  {
    Connection c(address);
    ASSERT_TRUE(c.Send(RequestText("GET", "/health") + RequestText("GET", "/health") + RequestText("GET", "/health")));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nextAnswerWithin(c, 60s).status, 200) << "pipelined " << i;
  }
  // Over the 1 MiB limit, a little and a lot: refused with a JSON answer the caller can read.
  for (std::size_t size : {(1u << 20) + 100, 2u << 20}) {
    Connection c(address);
    c.Send(RequestText("GET", "/health", {}, "X-Big: " + std::string(size, 'b') + "\r\n"));
    auto a = nextAnswerWithin(c, 60s);
    EXPECT_EQ(a.status, 431) << size;
    EXPECT_TRUE(CleanJSONError(Reply{a.status, a.body, a.Header("Content-Type")})) << a.body;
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
  // Nothing leaks: every caller's connection is closed once the caller has gone, the thread count
  // is back, no database connection is held.
  EXPECT_TRUE(Eventually([&] { return callerConnections(srv) == 0; }, 15s)) << callerConnections(srv) << " left";
  std::string pageAfter;
  EXPECT_TRUE(Eventually(
      [&] {
        const int now = threadCount(pageAfter = threadsPage(srv));
        return now > 0 && now <= threadsBefore;
      },
      15s))
      << "before:\n" << pageBefore << "\nafter:\n" << pageAfter;
  // The last caller that reset its connection may leave its request still running on a worker.
  EXPECT_TRUE(Eventually([&] { return sqlInUse(srv) == 0; }, 15s)) << sqlInUse(srv) << " database connections in use";
}

}  // namespace
}  // namespace dravik::systemtest
