// Callers that announce bodies they do not send, or send them a byte at a time, against one server
// process with its default body budget and rate: they hold no more than what they sent, the
// server's writes go on beside them, and the slow ones end with 408. A caller without credentials
// is refused before any of its body is read, yet reads its answer after sending all of it, and a
// body that is no JSON leaves its secrets out of the logs.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "server/frame_fixture.h"
#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;
using server::frametest::Connection;
using server::frametest::RawAnswer;

std::string head(const std::string& method, const std::string& path, const std::string& token, std::uint64_t length,
                 const std::string& extra = {}) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  if (!token.empty()) text += "X-Qorvanta-Auth-Token: " + token + "\r\nX-Qorvanta-App-Name: dravik-tests\r\n";
  return text + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The connection's answer within the limit (each of the connection's own reads gives up after a minute).
RawAnswer answerWithin(Connection& c, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  RawAnswer a;
  while (!a.ok && std::chrono::steady_clock::now() < until) a = c.Read();
  return a;
}

TEST(HostileBodiesTest, BodiesNotSentHoldNothingAndSlowOnesEndWith408) {
  // A write held up by the bodies not sent would wait until the server gives up on them: once
  // their rate is judged, after its grace, made 30 s here. A slow body the rate never caught would
  // end at the request's time limit, made five minutes. The bounds sit far from both and from a
  // slow machine's answer.
  constexpr auto kGrace = 30s;
  constexpr auto kBound = 10s;
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_LOG_LEVEL", "debug"},
                             {"QORVANTA_SERVICE_API_SERVER_BODY_RATE_GRACE", "30s"},
                             {"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "5m"}});
  ASSERT_TRUE(srv.Start());
  const std::string& address = srv.PublicAddress();
  const std::string& token = srv.Token();
  // The process's first write opens its connections and fills its caches: it is not what is timed.
  ASSERT_EQ(Fetch(srv.Public() + "/user/current", token, 60s, "PUT", R"({"firstname":"W"})").status, 200);

  // Announced and never sent: 19 MiB, more than the budget's share of one body.
  Connection silent(address);
  ASSERT_TRUE(silent.Send(head("POST", "/contact_group", token, 19 << 20) + "{"));
  // Sixteen announcing 1 MiB each and sending a byte now and then.
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<Connection>(address));
    ASSERT_TRUE(slow.back()->Send(head("POST", "/contact_group", token, 1 << 20) + "{"));
  }
  // And one a byte every 2 s, whose end the test waits for.
  Connection trickler(address);
  ASSERT_TRUE(trickler.Send(head("POST", "/contact_group", token, 4096) + "{"));
  const auto trickleStart = std::chrono::steady_clock::now();
  // Stopped and joined when it goes, also when a failed assertion leaves the test early: a
  // thread still joinable then ended the whole suite's process.
  std::jthread trickle([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (int i = 0; i < 20 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      if (stop.stop_requested() || !trickler.Send(" ")) return;
      for (auto& c : slow) (void)c->Send(" ");
    }
  });
  std::this_thread::sleep_for(300ms);

  // Small writes of an authenticated caller go on at once.
  for (int i = 0; i < 10; ++i) {
    auto r = Fetch(srv.Public() + "/user/current", token, 60s, "PUT", fmt::format("{{\"firstname\":\"W{}\"}}", i));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(r.took, kBound) << "write " << i;
    std::this_thread::sleep_for(200ms);
  }

  // A large body without credentials is refused on its header, and none of it is read into
  // memory: a plain client that sends all of it reads its 401 after, and a caller that waits for
  // the word to send gets the refusal instead.
  const std::string body = "{\"name\":\"" + std::string((15 << 20) - 11, 'x') + "\"}";
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    Connection anonymous(address);
    const auto sent = std::chrono::steady_clock::now();
    const std::string text = expect.empty() ? body : "{\"name\":";
    ASSERT_TRUE(anonymous.Send(head("POST", "/contact_group", {}, body.size(), expect) + text)) << expect;
    auto a = answerWithin(anonymous, 60s);
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kBound);
    EXPECT_EQ(a.Header("Connection"), "close");
  }

  // The trickler is answered 408 once its rate is too slow, well before the request's time limit.
  auto late = answerWithin(trickler, 2 * kGrace + 30s);
  const auto lateAfter = std::chrono::steady_clock::now() - trickleStart;
  trickle.request_stop();
  trickle.join();
  EXPECT_EQ(late.status, 408) << late.body;
  EXPECT_LT(lateAfter, 2 * kGrace);
  EXPECT_GT(lateAfter, kGrace - 2s);

  // A body cut short with a password in it is answered 400; no log holds the password.
  auto bad = Fetch(srv.Public() + "/contact_group", token, 60s, "POST", R"({"name":"m6","password":"SECRET",)");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // The log writers gather lines a while before they write them, in order: once the line of a
  // later refusal is there, so is the bad body's.
  EXPECT_EQ(Fetch(srv.Public() + "/contact_group/987654321", token, 60s).status, 404);
  EXPECT_TRUE(Eventually([&] { return srv.Log().find("/contact_group/987654321") != std::string::npos; }, 60s))
      << srv.Log();
  for (const char* file : {"dravik.log", "dravik_error.log", "stderr"})
    EXPECT_EQ(srv.File(file).find("SECRET"), std::string::npos) << file;
  EXPECT_TRUE(srv.Running());
}

}  // namespace
}  // namespace dravik::systemtest
