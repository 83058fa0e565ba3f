// The listeners over loopback sockets: keep-alive, the body limit, the bounded worker pool,
// graceful shutdown, and the server's lifecycle around them.
#include <future>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "server/frame_fixture.h"
#include "server/health/at_once.h"
#include "server/http_server.h"
#include "server/test_listener.h"

namespace dravik::server::frametest {
namespace {

using namespace std::string_literals;

using ListenerFrameTest = FrameTest;

// Answers with the length of the body it read, or the failure of the read.
Handler BodyLength(Server& s) {
  return [&s](ResponseWriter& w, Request& r) {
    auto body = r.Body();
    if (!body) return s.RespondError(body.error(), w, r);
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{{\"length\":{}}}\n", body->size()));
  };
}

TEST_F(ListenerFrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestListener l(*srv, BodyLength(*srv));
  Connection c(l.Address());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(RequestText("POST", "/x", "hello")));
    auto a = c.Read();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"length\":5}\n");
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(a.Header("Date").empty());
  }
}

// A body read from what came in with its header, from later packets, or from both; requests sent
// back to back on one connection each get their own body.
TEST_F(ListenerFrameTest, BodiesAreReadWhereverTheirBytesArrive) {
  TestListener l(*srv, BodyLength(*srv));
  const std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::vector<std::string> sends;
    std::vector<std::string> bodies;  // one answer's body per request
  };
  const std::vector<Case> cases = {
      {{RequestText("POST", "/x", "hello") + RequestText("POST", "/x", "abc") + RequestText("GET", "/x")},
       {"{\"length\":5}\n", "{\"length\":3}\n", "{\"length\":0}\n"}},
      {{RequestText("POST", "/x", "0123456789").substr(0, 60), RequestText("POST", "/x", "0123456789").substr(60)},
       {"{\"length\":10}\n"}},
      {{RequestText("POST", "/x", "01234").substr(0, 59), RequestText("POST", "/x", "01234").substr(59) +
                                                              RequestText("POST", "/x", "ab")},
       {"{\"length\":5}\n", "{\"length\":2}\n"}},
      {{chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}, {"{\"length\":5}\n"}},
      {{chunked + "3\r\nab", "c\r\n0\r\n\r\n"}, {"{\"length\":3}\n"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Connection c(l.Address());
    ASSERT_TRUE(c.Connected());
    for (const auto& bytes : cases[i].sends) {
      ASSERT_TRUE(c.Send(bytes)) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // later bytes in a packet of their own
    }
    for (const auto& body : cases[i].bodies) {
      auto a = c.Read();
      ASSERT_TRUE(a.ok) << i;
      EXPECT_EQ(a.status, 200) << i;
      EXPECT_EQ(a.body, body) << i;
    }
  }
  // A malformed chunk that came with its header ends the connection as one read later would.
  Connection c(l.Address());
  ASSERT_TRUE(c.Send(chunked + "zz\r\nabc\r\n0\r\n\r\n"));
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ListenerFrameTest, BodyLimitAnswers413AndClosesTheConnection) {
  config::Set(config::keys::ServerMaxRequestSize, std::int64_t{16});
  TestListener l(*srv, BodyLength(*srv));
  {
    Connection c(l.Address());
    ASSERT_TRUE(c.Send(RequestText("POST", "/x", std::string(16, 'a'))));
    auto a = c.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"length\":16}\n");
  }
  {
    Connection c(l.Address());
    ASSERT_TRUE(c.Send(RequestText("POST", "/x", std::string(17, 'a'))));
    auto a = c.Read();
    EXPECT_EQ(a.status, 413);
    auto body = json::ReadAll(a.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->value("code", ""), "RequestTooLarge");
    EXPECT_EQ(body->value("message", ""), "request body too large");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // A declared length over the limit is refused without waiting for the bytes.
    Connection c(l.Address());
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 20971521\r\n\r\nabc"));
    EXPECT_EQ(c.Read().status, 413);
  }
  {
    // A chunked body is counted as it arrives.
    Connection c(l.Address());
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 413);
  }
  // The access log holds no body for the refused requests.
  EXPECT_TRUE(accessOut->WaitFor({"\"body\":\"aaaaaaaaaaaaaaaaa\""}, std::chrono::milliseconds(50)).empty());
}

TEST_F(ListenerFrameTest, FullWorkerPoolAnswers503AtOnce) {
  std::latch release(1);
  std::atomic<int> started{0};
  Handler blocking = [&](ResponseWriter& w, Request&) {
    ++started;
    release.wait();
    w.WriteHeader(200);
  };
  TestListener l(*srv, blocking, {.IOThreads = 1, .Workers = 1, .Queue = 1});
  Connection first(l.Address()), second(l.Address()), third(l.Address());
  ASSERT_TRUE(first.Send(RequestText("GET", "/a")));
  while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(second.Send(RequestText("GET", "/b")));  // waits in the queue
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(third.Send(RequestText("GET", "/c")));
  auto refused = third.Read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("Unavailable"), std::string::npos);
  release.count_down();
  EXPECT_EQ(first.Read().status, 200);
  EXPECT_EQ(second.Read().status, 200);
}

// Callers that send a read and reset at once, in a loop, would keep every worker busy for nobody:
// a read that waited for a worker and whose caller is gone by then is not run. A write still runs,
// and a caller that only closed its sending side still gets its answer.
TEST_F(ListenerFrameTest, AReadWhoseCallerResetIsNotRunButAWriteIs) {
  std::latch release(1);
  std::mutex mu;
  std::map<std::string, int> runs;
  Handler route = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      ++runs[r.Method + " " + r.Path];
    }
    if (r.Path == "/block") release.wait();
    w.WriteHeader(200);
  };
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  TestListener l(*srv, route, {.IOThreads = 1, .Workers = 1, .Queue = 8});
  Connection first(l.Address()), goneRead(l.Address()), goneWrite(l.Address()), halfClosed(l.Address());
  ASSERT_TRUE(first.Send(RequestText("GET", "/block")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return runs["GET /block"] == 1;
  }));
  ASSERT_TRUE(goneRead.Send(RequestText("GET", "/gone")));
  ASSERT_TRUE(goneWrite.Send(RequestText("POST", "/gone", "{}")));
  ASSERT_TRUE(halfClosed.Send(RequestText("GET", "/half")));
  halfClosed.CloseWrite();
  // Queued behind the blocked worker; the resets arrive while they wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  goneRead.Reset();
  goneWrite.Reset();
  release.count_down();
  EXPECT_EQ(first.Read().status, 200);
  EXPECT_EQ(halfClosed.Read().status, 200);
  Connection after(l.Address());
  ASSERT_TRUE(after.Send(RequestText("GET", "/after")));
  EXPECT_EQ(after.Read().status, 200);
  EXPECT_TRUE(eventually([&] { return l.http->InFlight() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(runs["GET /gone"], 0);
  EXPECT_EQ(runs["POST /gone"], 1);
  EXPECT_EQ(runs["GET /half"], 1);
}

// The health check does not queue behind the workers: callers that send requests and hang up can
// fill the pool and the queue, and the instance must still tell a load balancer that it is alive.
TEST_F(ListenerFrameTest, HealthCheckIsAnsweredWhileEveryWorkerIsBusy) {
  std::latch release(1);
  std::atomic<int> started{0};
  Handler route = [&](ResponseWriter& w, Request& r) {
    if (r.Path.find("health") == std::string::npos) {
      ++started;
      release.wait();
    }
    w.WriteHeader(200);
    (void)w.Write(r.Method + " " + r.Path);
  };
  TestListener l(*srv, route, {.IOThreads = 1, .Workers = 1, .Queue = 1}, AnswersAtOnce);
  Connection first(l.Address()), second(l.Address()), third(l.Address()), health(l.Address());
  ASSERT_TRUE(first.Send(RequestText("GET", "/a")));
  while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(second.Send(RequestText("GET", "/b")));  // waits in the queue
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(third.Send(RequestText("GET", "/c")));
  EXPECT_EQ(third.Read().status, 503);

  // Every spelling of the check, on one kept-alive connection, through the whole chain.
  for (std::string path : {"/health", "/health/", "/health-check", "/dravik-health", "/dravik-health-check/"}) {
    ASSERT_TRUE(health.Send(RequestText("GET", path)));
    auto a = health.Read();
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "GET " + path);
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_FALSE(accessOut->WaitFor({"request processed", "/dravik-health-check/"}).empty());
  // Changing the health status needs a worker like every other route.
  Connection put(l.Address());
  ASSERT_TRUE(put.Send(RequestText("PUT", "/health", "{}")));
  EXPECT_EQ(put.Read().status, 503);

  release.count_down();
  EXPECT_EQ(first.Read().status, 200);
  EXPECT_EQ(second.Read().status, 200);
}

TEST_F(ListenerFrameTest, GracefulShutdownFinishesTheRequestInFlight) {
  std::latch inHandler(1);
  Handler slow = [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      inHandler.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    w.WriteHeader(200);
    (void)w.Write("done\n");
  };
  TestListener l(*srv, slow);
  Connection busy(l.Address()), idle(l.Address());
  ASSERT_TRUE(idle.Send(RequestText("GET", "/warm")));
  EXPECT_EQ(idle.Read().status, 200);
  ASSERT_TRUE(busy.Send(RequestText("GET", "/slow")));
  inHandler.wait();

  auto [ctx, cancel] = request::Context().WithTimeout(std::chrono::seconds(5));
  auto st = l.http->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  auto a = busy.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "done\n");
  EXPECT_EQ(a.Header("Connection"), "close");
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_FALSE(Connection(l.Address()).Connected());
  EXPECT_TRUE(l.serving.get());
}

// Connections a caller opened before the stop but had not yet sent (all of) its first request on:
// the caller sent that request to this process, and no other one can answer it.
TEST_F(ListenerFrameTest, GracefulShutdownAnswersTheFirstRequestOfConnectionsOpenedBeforeIt) {
  Handler ok = [](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    (void)w.Write(r.Path + "\n");
  };
  TestListener l(*srv, ok);
  Connection warm(l.Address()), late(l.Address()), partial(l.Address()), silent(l.Address());
  // The round trip on the first connection lets the listener take the others up.
  ASSERT_TRUE(warm.Send(RequestText("GET", "/warm")));
  EXPECT_EQ(warm.Read().status, 200);
  const std::string request = RequestText("GET", "/partial");
  ASSERT_TRUE(partial.Send(request.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto [ctx, cancel] = request::Context().WithTimeout(std::chrono::seconds(5));
  auto stopping = std::async(std::launch::async, [&] { return l.http->Shutdown(ctx); });
  for (int i = 0; i < 200 && Connection(l.Address()).Connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(Connection(l.Address()).Connected());

  ASSERT_TRUE(late.Send(RequestText("GET", "/late")));
  ASSERT_TRUE(partial.Send(request.substr(10)));
  auto a = late.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "/late\n");
  EXPECT_EQ(a.Header("Connection"), "close");
  auto b = partial.Read();
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "/partial\n");
  EXPECT_TRUE(warm.ClosedByPeer());
  // One that never sends holds the stop only for the grace, well within its deadline.
  auto st = stopping.get();
  cancel();
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  EXPECT_TRUE(silent.ClosedByPeer());
}

// A connection still in the listener's backlog when the stop begins: the kernel took it, and its
// request, for this process.
TEST_F(ListenerFrameTest, GracefulShutdownServesConnectionsStillInTheBacklog) {
  std::latch inHandler(1);
  std::latch release(1);
  Handler route = [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/hold") {
      inHandler.count_down();
      release.wait();
    }
    w.WriteHeader(200);
    (void)w.Write(r.Path + "\n");
  };
  // The one I/O thread, held by an answer given on it, accepts nothing until it is let go.
  TestListener l(*srv, route, {.IOThreads = 1, .Workers = 2, .Queue = 4},
                 [](const Request& r) { return r.Path == "/hold"; });
  Connection holder(l.Address());
  ASSERT_TRUE(holder.Send(RequestText("GET", "/hold")));
  inHandler.wait();
  Connection queued(l.Address());
  ASSERT_TRUE(queued.Connected());
  ASSERT_TRUE(queued.Send(RequestText("GET", "/queued")));

  auto [ctx, cancel] = request::Context().WithTimeout(std::chrono::seconds(5));
  auto stopping = std::async(std::launch::async, [&] { return l.http->Shutdown(ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.count_down();
  EXPECT_EQ(holder.Read().status, 200);
  auto a = queued.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "/queued\n");
  EXPECT_EQ(a.Header("Connection"), "close");
  auto st = stopping.get();
  cancel();
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
}

TEST_F(ListenerFrameTest, ShutdownPastItsDeadlineFails) {
  std::latch inHandler(1);
  std::latch release(1);
  Handler stuck = [&](ResponseWriter& w, Request&) {
    inHandler.count_down();
    release.wait();
    w.WriteHeader(200);
  };
  TestListener l(*srv, stuck);
  Connection busy(l.Address());
  ASSERT_TRUE(busy.Send(RequestText("GET", "/stuck")));
  inHandler.wait();
  auto [ctx, cancel] = request::Context().WithTimeout(std::chrono::milliseconds(0));
  auto st = l.http->Shutdown(ctx);
  cancel();
  EXPECT_FALSE(st);
  EXPECT_TRUE(l.http->Close());
  EXPECT_TRUE(busy.ClosedByPeer());
  release.count_down();
}

// --- Hostile requests at the connection ----------------------------------------------------------

// Answers with the size of the request header "X-Big".
Handler BigHeaderLength() {
  return [](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{{\"length\":{}}}\n", r.Header.Get("X-Big").size()));
  };
}

TEST_F(ListenerFrameTest, HeaderBlocksOverTheLimitAnswer431AndTheListenerServesOn) {
  TestListener l(*srv, BigHeaderLength());
  struct Case {
    std::size_t value;
    int status;
  };
  // A single field may be far longer than 64 KiB; only the block of 1 MiB counts.
  for (const Case& c : {Case{64 << 10, 200}, Case{(1 << 20) - 1024, 200}, Case{1 << 20, 431}, Case{2 << 20, 431}}) {
    SCOPED_TRACE(c.value);
    // Made before the connection opens: the listener's wait for the header starts with it.
    std::string request = RequestText("GET", "/x", {}, "X-Big: " + std::string(c.value, 'a') + "\r\n");
    Connection conn(l.Address());
    auto sent = std::async(std::launch::async, [&] { return conn.Send(request); });
    auto a = conn.Read();
    sent.wait();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, fmt::format("{{\"length\":{}}}\n", c.value));
      continue;
    }
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
    auto body = json::ReadAll(a.body);
    ASSERT_TRUE(body) << a.body;
    EXPECT_EQ(body->value("code", ""), "RequestHeaderTooLarge");
    EXPECT_EQ(body->value("status", 0), 431);
    EXPECT_EQ(body->value("message", ""), "request header too large");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  Connection after(l.Address());
  ASSERT_TRUE(after.Send(RequestText("GET", "/x")));
  EXPECT_EQ(after.Read().status, 200);
}

// Callers refused on every I/O thread at once, each still sending: the lingering closes drain
// them side by side, and one connection's draining never touches another's memory (the
// ThreadSanitizer flavour of this suite reports it if it does).
TEST_F(ListenerFrameTest, RefusedCallersAreDrainedOnEveryIOThreadAtOnce) {
  TestListener l(*srv, BigHeaderLength(), Engine::Options{.IOThreads = 4, .Workers = 4, .Queue = 8});
  const std::string request = RequestText("GET", "/x", {}, "X-Big: " + std::string(3 << 20, 'a') + "\r\n");
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 8; ++i)
    callers.push_back(std::async(std::launch::async, [&] {
      Connection conn(l.Address());
      auto sent = std::async(std::launch::async, [&] { return conn.Send(request); });
      auto a = conn.Read();
      sent.wait();
      return a.status;
    }));
  for (auto& c : callers) EXPECT_EQ(c.get(), 431);
  Connection after(l.Address());
  ASSERT_TRUE(after.Send(RequestText("GET", "/x")));
  EXPECT_EQ(after.Read().status, 200);
}

// A body that has not come in within the body time-out after its header (a byte now and then) is
// answered 408 and its connection closed; a large body sent at once to no route is answered 404
// while it is being sent, none of it read.
TEST_F(ListenerFrameTest, BodiesSlowerThanTheBodyTimeoutAnswer408AndClose) {
  config::Set(KeyServerBodyTimeout, "2s");
  auto built = NewServer(MemoryLog(mainOut, logger::LogError), MemoryLog(accessOut, logger::LogAccess));
  ASSERT_TRUE(built) << built.error().Text();
  auto server = *built;
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  std::string address;
  for (int i = 0; i < 500 && address.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    address = server->ListenAddress("api");
  }
  ASSERT_FALSE(address.empty());

  {
    Connection c(address);
    // A route that needs no credentials, so that its body is read.
    ASSERT_TRUE(c.Send("GET /jwt/freshdesk/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    std::atomic<bool> answered{false};
    auto trickle = std::async(std::launch::async, [&] {
      for (int i = 0; i < 50 && !answered && c.Send("a"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    auto a = c.Read();
    answered = true;
    trickle.wait();
    EXPECT_EQ(a.status, 408);
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
    auto body = json::ReadAll(a.body);
    ASSERT_TRUE(body) << a.body;
    EXPECT_EQ(body->value("code", ""), "RequestTimeout");
    EXPECT_EQ(body->value("status", 0), 408);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    Connection c(address);
    const std::string request = RequestText("POST", "/no/route", std::string(1 << 20, 'b'));
    auto sent = std::async(std::launch::async, [&] { return c.Send(request); });
    auto a = c.Read();
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(a.status, 404) << a.body;
  }
  server->Shutdown(request::Context());
  EXPECT_TRUE(serving.get());
}

TEST_F(ListenerFrameTest, MalformedRequestsAndBrokenConnectionsStayInTheirConnection) {
  std::vector<std::string> refused;
  std::mutex mu;
  auto engine = std::make_shared<Engine>(Engine::Options{.IOThreads = 1, .Workers = 2, .Queue = 4});
  HTTPServerOptions options;
  options.ReadHeaderTimeout = kListenerIdle;
  options.MaxBodySize = [] { return std::int64_t{1 << 20}; };
  options.ConnectionError = [&](const errors::Error& err, const std::string& remote) {
    std::lock_guard lock(mu);
    refused.push_back(err.Msg + " from " + remote.substr(0, remote.find(':')));
  };
  HTTPServer http("test", engine, BodyLength(*srv), options);
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return http.Serve(); });

  struct Case {
    std::string request;
    std::string message;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "malformed request: bad method"},
      // A string literal of the library's kind: a plain one would end its text at the NUL.
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Nul: a\0b\r\n\r\n"s, "malformed request: bad value"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nBad Name: a\r\n\r\n", "malformed request: bad field"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", "malformed request: bad Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Connection conn(http.LocalAddress());
    ASSERT_TRUE(conn.Send(c.request));
    auto a = conn.Read();
    EXPECT_EQ(a.status, 400);
    auto body = json::ReadAll(a.body);
    ASSERT_TRUE(body) << a.body;
    EXPECT_EQ(body->value("code", ""), "InvalidRequest");
    EXPECT_EQ(body->value("message", ""), c.message);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  {
    // A caller that resets the connection in the middle of its body.
    Connection conn(http.LocalAddress());
    ASSERT_TRUE(conn.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    conn.Reset();
  }
  Connection after(http.LocalAddress());
  ASSERT_TRUE(after.Send(RequestText("POST", "/x", "hello")));
  EXPECT_EQ(after.Read().status, 200);
  for (int i = 0; i < 200 && http.InFlight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(http.InFlight(), 0u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(refused.size(), std::size(cases));
    EXPECT_EQ(refused.front(), "malformed request: bad method from 127.0.0.1");
  }
  (void)http.Close();
  serving.wait();
}

TEST(ParseRequestTest, ReadsAsTheListenerReads) {
  auto big = ParseRequest("GET /a/b?q=1 HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100 << 10, 'v') + "\r\n\r\n",
                          1 << 20, 16);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->Method, "GET");
  EXPECT_EQ(big->Path, "/a/b");
  EXPECT_EQ(big->RawQuery, "q=1");
  EXPECT_EQ(big->Host, "h");
  EXPECT_EQ(big->Header.Get("x-big").size(), 100u << 10);

  auto chunked = ParseRequest("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1024, 16);
  ASSERT_TRUE(chunked) << chunked.error().Text();
  EXPECT_EQ(*chunked->Body(), "abc");

  for (std::string_view text : {std::string_view("POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n"),
                                std::string_view("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n")}) {
    auto tooLarge = ParseRequest(text, 1024, 16);
    ASSERT_TRUE(tooLarge) << text;
    EXPECT_TRUE(tooLarge->BodyTooLarge());
  }

  struct Refusal {
    std::string text;
    std::int64_t status;
  };
  for (const auto& c : {Refusal{"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
                        Refusal{"GET / HTTP/1.1\r\nHost: h\r\n", 400}, Refusal{"\r\n\r\n", 400},
                        Refusal{"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 400},
                        Refusal{std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), 400}}) {
    auto refused = ParseRequest(c.text, 1024, 16);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().Status, c.status) << c.text;
  }
}

TEST_F(ListenerFrameTest, AnswerHeadersNeverCarryLineBreaksOrNUL) {
  // Whatever a route or a proxied answer puts into the answer headers, the listener writes one
  // line per field: CR, LF and NUL in a value become blanks, a name that is not a token is dropped.
  Handler hostile = [](ResponseWriter& w, Request& r) {
    w.Header().Set("Location", "/next?state=" + r.QueryValue("state"));
    w.Header().Add("X-Value", std::string("a\0b\rc\nd", 7));
    w.Header().Add("Bad Name", "v");
    w.Header().Add("X-Name\r\nX-Injected", "v");
    w.Header().Add(std::string("X-Nul\0", 6), "v");
    w.WriteHeader(303);
  };
  TestListener l(*srv, hostile);
  Connection c(l.Address());
  ASSERT_TRUE(c.Send(RequestText("GET", "/x?state=x%0D%0ALocation:%20https://attacker.example.test/%0AX-Injected:%201")));
  auto a = c.Read();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 303);
  std::map<std::string, int> seen;
  for (const auto& [name, value] : a.headers) {
    ++seen[name];
    EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << name;
  }
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(a.Header("Location"), "/next?state=x  Location: https://attacker.example.test/ X-Injected: 1");
  EXPECT_EQ(a.Header("X-Value"), "a b c d");
  EXPECT_EQ(seen.count("X-Injected"), 0u);
  EXPECT_EQ(seen.count("Bad Name"), 0u);
  EXPECT_EQ(a.headers.size(), seen.size());
  for (const auto& [name, value] : a.headers) EXPECT_TRUE(ValidHeaderName(name)) << name;
}

TEST(HeaderTextTest, NamesAreTokensAndValuesOneLine) {
  for (std::string_view good : {"Location", "X-Qorvanta-More-Items", "a!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(ValidHeaderName(good)) << good;
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "Bad Name", "X:Y", "X\r\nY",
                                                                     std::string_view("X\0", 2), "X\x80"})
    EXPECT_FALSE(ValidHeaderName(bad)) << bad;
  EXPECT_EQ(HeaderValueText(std::string_view("a\r\nb\0c", 6)), "a  b c");
  EXPECT_EQ(HeaderValueText("plain value"), "plain value");
}

// --- The server's own lifecycle ------------------------------------------------------------------

TEST_F(ListenerFrameTest, ServeAndShutdownTheServersListeners) {
  auto serving = std::async(std::launch::async, [&] { return srv->Serve(); });
  std::string address;
  for (int i = 0; i < 500 && (address.empty() || srv->ListenAddress("internal").empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    address = srv->ListenAddress("api");
  }
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(srv->Address("api"), "127.0.0.1:0");
  EXPECT_EQ(srv->Address("proxy"), "");
  EXPECT_EQ(srv->Servers().size(), 2u);
  EXPECT_FALSE(mainOut->WaitFor({"api server listening on 127.0.0.1:0"}).empty());

  Connection c(address);
  ASSERT_TRUE(c.Send(RequestText("GET", "/no/route")));
  auto a = c.Read();
  EXPECT_EQ(a.status, 404);
  EXPECT_FALSE(a.Header("X-Qorvanta-Server").empty());

  EXPECT_EQ(srv->Health(), 200u);
  srv->Shutdown(request::Context());
  EXPECT_EQ(srv->Health(), 503u);
  auto st = serving.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  EXPECT_FALSE(mainOut->WaitFor({"server shutting down"}).empty());
}

// NUL bytes and invalid UTF-8 in a path or query are refused at the front door with the headers
// of every answer, as JSON.
TEST_F(ListenerFrameTest, FrontDoorRefusalsCarryTheFramesHeaders) {
  auto serving = std::async(std::launch::async, [&] { return srv->Serve(); });
  std::string address;
  for (int i = 0; i < 500 && address.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    address = srv->ListenAddress("api");
  }
  ASSERT_FALSE(address.empty());
  struct Case {
    const char* method;
    const char* target;
    const char* message;
  };
  for (const Case& c : {Case{"GET", "/alert?search=%FF", "invalid query parameter \"search\": text is not valid UTF-8"},
                        Case{"DELETE", "/tag/%FF%FE", "invalid path: text is not valid UTF-8"},
                        Case{"DELETE", "/tag/team:a%00-only", "invalid path: text holds a NUL byte"}}) {
    SCOPED_TRACE(c.target);
    Connection conn(address);
    ASSERT_TRUE(conn.Send(RequestText(c.method, c.target)));
    auto a = conn.Read();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(a.Header("X-Qorvanta-Server").empty());
    EXPECT_EQ(a.Header("X-Qorvanta-API-Version"), "v9.9.9");
    EXPECT_EQ(a.Header("X-Qorvanta-Tag"), "abc123");
    auto body = json::ReadAll(a.body);
    ASSERT_TRUE(body) << a.body;
    EXPECT_EQ(body->value("code", ""), "InvalidValue");
    EXPECT_EQ(body->value("message", ""), c.message);
  }
  srv->Shutdown(request::Context());
  EXPECT_TRUE(serving.get());
}

TEST(ServerLifecycleTest, NoListenerConfiguredServesNothing) {
  ConfigureFrame();
  config::Set(config::keys::ServerAddress, "");
  config::Set(config::keys::ServerInternal, "");
  auto srv = NewServer(nullptr, nullptr);
  ASSERT_TRUE(srv);
  EXPECT_TRUE((*srv)->Servers().empty());
  EXPECT_TRUE((*srv)->Serve());
  (*srv)->Close();
  EXPECT_EQ((*srv)->Health(), 503u);
  config::ResetStore();
  config::SetEnvironmentLookup(nullptr);
}

TEST(ServerLifecycleTest, ProxyListenerOnlyWhenItsAddressDiffers) {
  ConfigureFrame();
  config::Set(config::keys::ServerAddress, "127.0.0.1:0");
  config::Set(config::keys::ProxyAddress, "127.0.0.1:0");
  auto same = NewServer(nullptr, nullptr);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->Servers().count("proxy"), 0u);
  (*same)->Close();
  config::Set(config::keys::ProxyAddress, "127.0.0.2:0");
  auto other = NewServer(nullptr, nullptr);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Address("proxy"), "127.0.0.2:0");
  (*other)->Close();
  config::ResetStore();
  config::SetEnvironmentLookup(nullptr);
}

TEST_F(ListenerFrameTest, TwoListenersOnOneAddressFailServe) {
  // Find a free port, then give both listeners that address.
  std::string address;
  {
    auto probe = NewEngine();
    HTTPServer s("probe", probe, [](ResponseWriter&, Request&) {}, {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0"));
    address = s.LocalAddress();
    (void)s.Close();
  }
  srv->Close();
  config::Set(config::keys::ServerAddress, address);
  config::Set(config::keys::ServerInternal, address);
  auto built = NewServer(nullptr, nullptr);
  ASSERT_TRUE(built);
  srv = *built;
  auto st = srv->Serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().CodeName, "Server");
  EXPECT_NE(st.error().Msg.find("server unable to start listening on " + address), std::string::npos) << st.error().Msg;
}


TEST(ListenAddressTest, PortsOutsideTheTCPRangeAreRefused) {
  auto engine = std::make_shared<Engine>(Engine::Options{.IOThreads = 1, .Workers = 1, .Queue = 1});
  for (std::string_view address : {"127.0.0.1:99999", ":99999", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:",
                                   "127.0.0.1:80x", "[::1]:70000"}) {
    HTTPServer s("ports", engine, [](ResponseWriter&, Request&) {}, {});
    auto st = s.Listen(address);
    ASSERT_FALSE(st) << address << " listened on " << s.LocalAddress();
    EXPECT_EQ(st.error().Msg, fmt::format("invalid port in address {}", address));
  }
}

TEST(EngineTest, APeerThatHangsUpFailsTheWriteInsteadOfEndingTheProcess) {
  auto engine = std::make_shared<Engine>(Engine::Options{.IOThreads = 1, .Workers = 1, .Queue = 1});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  // A plain write, as a library's own socket or a log writer's pipe would do it.
  errno = 0;
  EXPECT_EQ(::write(fds[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[0]);
}

}  // namespace
}  // namespace dravik::server::frametest
