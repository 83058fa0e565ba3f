/*
 * Runs the client against a fake server and compares what each side saw. In most tests Start
 * builds the client, installs the recording hooks and the gated back-off sleep, and only then
 * calls Creds and Connect. Client tasks fill the Recorder under its mutex while the test polls
 * both ends through Eventually, so a check follows a wait for the state it depends on. A typical
 * test waits for the data link, disturbs the server, waits for the visible effect and then
 * compares recorded values. The tests without the fixture cover Creds, heartbeat and backlog rules
 * with no server at all.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "brisqkit/client.h"
#include "fakes/brisq_server.h"
#include "support/wait.h"

namespace brisqkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::BrisqServer;

constexpr const char* kPassword = "s3cret-Passw0rd";

// Waits for a state of the client or the server: the limit bounds only a fault (a state that never
// comes), so it is far above what a busy machine takes, 24 MiB through a sanitized build among it.
bool Eventually(const std::function<bool()>& condition) {
  return dravik::testsupport::WaitFor(condition, std::chrono::seconds(30));
}

// Records every hook call; by default it consumes delivered messages.
class Recorder final : public Hooks {
 public:
  // A login without an error is stored as an empty string, so auths equal to {""} means exactly
  // one login result, and a good one.
  void AuthHook(Client&, const std::optional<Error>& err) override {
    std::lock_guard lock(mu);
    auths.push_back(err ? err->Text() : "");
  }
  void BindHook(Client&, const BindReq& req) override {
    std::lock_guard lock(mu);
    binds.push_back(req);
  }
  void DisconnectHook(Client&) override {
    std::lock_guard lock(mu);
    ++disconnects;
  }
  // The text arrives as a view, so emplace_back copies it into a string that outlives the call.
  void ErrorLogHook(Client&, std::string_view text) override {
    std::lock_guard lock(mu);
    errors.emplace_back(text);
  }
  // Returning false leaves the message unrecorded and unconsumed; the client then hands it out
  // through Receive, which the delivery tests rely on.
  bool MessageHook(Client&, Message& m) override {
    std::lock_guard lock(mu);
    if (!consume) return false;
    messages.push_back(m);
    return true;
  }
  void StatusHook(Client&, const std::map<std::string, std::uint32_t>& values) override {
    std::lock_guard lock(mu);
    statuses.push_back(values);
  }
  void UnbindHook(Client&, const UnbindReq& req) override {
    std::lock_guard lock(mu);
    unbinds.push_back(req);
  }

  bool HasError(std::string_view prefix) const {
    std::lock_guard lock(mu);
    for (const auto& e : errors)
      if (e.starts_with(prefix)) return true;
    return false;
  }
  bool HasErrorContaining(std::string_view part) const {
    std::lock_guard lock(mu);
    for (const auto& e : errors)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }
  // Runs f with the mutex held and returns its result by value, so a vector is copied out before
  // the lock ends. The mutex is not recursive: f must not call HasError, HasErrorContaining or
  // With again.
  template <class F>
  auto With(F f) const {
    std::lock_guard lock(mu);
    return f();
  }

  mutable std::mutex mu;
  // Guarded by mu like the vectors, since MessageHook reads it during delivery. Once the client is
  // connected, change it through With.
  bool consume = true;
  std::vector<std::string> auths;
  std::vector<BindReq> binds;
  std::vector<UnbindReq> unbinds;
  std::vector<std::string> errors;
  std::vector<Message> messages;
  std::vector<std::map<std::string, std::uint32_t>> statuses;
  int disconnects = 0;
};

// Back-off sleeps held until the test opens the gate (or the client stops), so a gap without a
// data link can be made on purpose; with the gate open they last at most a few milliseconds.
class SleepGate {
 public:
  // Ignores the requested duration. The count goes up before the wait, so a test can see through
  // Sleeps that a task has arrived here while the gate still holds it. A stop request ends the
  // wait even with the gate closed.
  void Sleep(std::chrono::nanoseconds, std::stop_token st) {
    std::unique_lock lock(mu_);
    ++sleeps_;
    cv_.wait(lock, st, [&] { return open_; });
    // The predicate is never true, so this is a plain pause of about 2 ms that a stop request cuts
    // short. It keeps retry loops from spinning.
    if (open_) cv_.wait_for(lock, st, 2ms, [] { return false; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Nobody needs waking here: closing holds sleeps that start later, while one already in its
  // short pause still runs out.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  int Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = true;
  int sleeps_ = 0;
};

class BrisqClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& e : hooks.errors) std::fprintf(stderr, "reported: %s\n", e.c_str());
      // The two link states print as 1 or 0; -1 means that the test failed before it had a client.
      std::fprintf(stderr, "logins %zu cmd links %zu data links %zu linked %d ready %d\n", server.Logins().size(),
                   server.CommandLinksAccepted(), server.DataLinksAccepted(), client ? client->DataLinked() : -1,
                   client ? client->DataReady() : -1);
    }
    // The client goes first because the loops below read errors and auths without the mutex, which
    // is sound only when no hook can run any more.
    client.reset();
    // No credential may appear in anything the client reports.
    for (const auto& e : hooks.errors) EXPECT_EQ(e.find(kPassword), std::string::npos) << e;
    for (const auto& a : hooks.auths) EXPECT_EQ(a.find(kPassword), std::string::npos) << a;
  }

  // Hooks, blocking mode and timing are set before Connect, so the first login already runs under
  // them. A caller may pass its own timing; only a missing sleep is filled in. Non-blocking mode
  // makes Publish return false on a full queue instead of holding up the test.
  Client& Start(const std::string& sender = "dravik//mem:drop,private,backlog=4096", Timing timing = {}) {
    client = NewClient();
    client->SetHooks(&hooks);
    client->SetNonBlocking(true);
    // The lambda captures the fixture, so gate has to outlive the client.
    if (!timing.sleep) timing.sleep = [this](std::chrono::nanoseconds d, std::stop_token st) { gate.Sleep(d, st); };
    client->SetTiming(std::move(timing));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a reference.
    EXPECT_TRUE(client->Creds(server.Host(), server.Port(), sender, kPassword).has_value());
    EXPECT_TRUE(client->Connect().has_value());
    return *client;
  }

  // A blocking Receive on a task of its own, so that a message that never comes fails the test:
  // shutting the client down ends the wait.
  std::optional<Message> ReceiveBlocking() {
    // The launch policy matters: with a deferred task wait_for would come back at once without
    // ever having run Receive.
    auto received = std::async(std::launch::async, [this] { return client->Receive(true); });
    if (received.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no message came";
      client->Shutdown();
    }
    // get blocks until Receive returns, so on a timeout Shutdown has to come before it.
    return received.get();
  }

  // Asks both ends, because a client can see its connection as made before the server has accepted
  // it, and tests go on to drop or write to the links the server holds.
  bool WaitData() {
    return Eventually([&] { return client->DataLinked() && server.OpenDataLinks() > 0; });
  }
  // Counts all messages since the server was made, so a test that sent some earlier has to include
  // them in n.
  bool WaitMessages(std::size_t n) {
    return Eventually([&] { return server.Messages().size() >= n; });
  }

  BrisqServer server;
  Recorder hooks;
  SleepGate gate;
  // Declared last so that it is destroyed first: it holds a pointer to hooks and a sleep function
  // that uses gate.
  std::unique_ptr<Client> client;
};

TEST(BrisqClientCreds, SplitsTheSender) {
  struct Case {
    std::string sender, user, queue, type;
  };
  // Only the first two slashes split: "u/q/t/with/slashes" gives user u, queue q and the type
  // t/with/slashes. Without a second slash the type becomes mem, and an empty part between two
  // slashes leaves the queue name empty instead of generating one.
  std::vector<Case> cases = {
      {"dravik//mem:drop,private,backlog=4096", "dravik", "", "mem:drop,private,backlog=4096"},
      {"u/name", "u", "name", "mem"},
      {"u//disk", "u", "", "disk"},
      {"u/q/t/with/slashes", "u", "q", "t/with/slashes"},
  };
  for (const auto& c : cases) {
    Client client;
    ASSERT_TRUE(client.Creds("h", 1, c.sender, "p").has_value()) << c.sender;
    EXPECT_EQ(client.User(), c.user) << c.sender;
    EXPECT_EQ(client.Queue(), c.queue) << c.sender;
    EXPECT_EQ(client.QueueType(), c.type) << c.sender;
  }
}

TEST(BrisqClientCreds, GeneratesAQueueNameForABareUser) {
  Client client;
  ASSERT_TRUE(client.Creds("h", 1, "solo", "p").has_value());
  // The call below gets one byte less than the buffer holds, so the zero fill still ends a host
  // name that was cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The label is the host name up to its first dot. Without a dot, find gives npos and substr
  // keeps the whole name. Host box.lan with process 77 makes the prefix q-box-77-.
  std::string label = std::string(host).substr(0, std::string(host).find('.'));
  std::string prefix = "q-" + label + "-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(client.Queue().starts_with(prefix)) << client.Queue();
  std::string hex = client.Queue().substr(prefix.size());
  EXPECT_EQ(hex.size(), 8u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_EQ(client.QueueType(), "mem");
}

TEST(BrisqClientCreds, OrderOfCalls) {
  Client client;
  Recorder hooks;
  client.SetHooks(&hooks);
  // A call out of order returns its error and also leaves the text in Error().
  auto early = client.Connect();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "Creds must be called before Connect");
  EXPECT_EQ(client.Error(), "Creds must be called before Connect");
  ASSERT_TRUE(client.Creds("127.0.0.1", 1, "u", "p").has_value());
  auto again = client.Creds("127.0.0.1", 1, "u", "p");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "Creds already called");
}

TEST(BrisqClientCreds, HeartBeatIsCappedAtOneSecond) {
  Client client;
  client.SetHeartBeat(5s);
  // The maximum age is three times the interval in force, not the one asked for: 5 s is cut to 1 s
  // and gives 3 s, while 200 ms stays and gives 600 ms.
  EXPECT_EQ(client.HeartBeatInterval(), 1s);
  EXPECT_EQ(client.HeartBeatMaxAge(), 3s);
  client.SetHeartBeat(200ms);
  EXPECT_EQ(client.HeartBeatMaxAge(), 600ms);
}

TEST(BrisqClientCreds, NonBlockingPublishStopsAtTheBacklog) {
  Client client;
  client.SetNonBlocking(true);
  EXPECT_FALSE(client.Publish(NewMessage("e", "r", "x")));  // no queue before Creds
  ASSERT_TRUE(client.Creds("127.0.0.1", 1, "u", "p").has_value());
  // Connect is never called, so nothing drains the queue. Calls 0 to 9999 fill it, and the next
  // one returns false without adding to it, which the backlog of 10000 confirms.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(client.Publish(NewMessage("e", "r", "x"))) << i;
  EXPECT_FALSE(client.Publish(NewMessage("e", "r", "x")));
  EXPECT_EQ(client.DataBacklog(), 10000u);
  client.Shutdown();
  EXPECT_FALSE(client.Publish(NewMessage("e", "r", "x")));
}

TEST_F(BrisqClientTest, LogsInOpensTheDataLinkAndSendsMessages) {
  Start();
  ASSERT_TRUE(WaitData());
  auto logins = server.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "dravik");
  EXPECT_EQ(logins[0].queue, "");
  EXPECT_EQ(logins[0].queueType, "mem:drop,private,backlog=4096");
  EXPECT_EQ(logins[0].password, kPassword);
  EXPECT_EQ(client->Key(), server.IssuedKeys().at(0));
  // A single empty entry: one login result was reported, and it carried no error.
  EXPECT_EQ(hooks.With([&] { return hooks.auths; }), std::vector<std::string>{""});

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client->Publish(NewMessage("logging", "logs.dravik." + std::to_string(i), "entry " + std::to_string(i))));
  ASSERT_TRUE(WaitMessages(50));
  auto got = server.Messages();
  // Comparing by index also checks that the messages arrive in the order they were published, each
  // stamped with the key from the login.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i].exchange, "logging");
    EXPECT_EQ(got[i].route, "logs.dravik." + std::to_string(i));
    EXPECT_EQ(got[i].payload, "entry " + std::to_string(i));
    EXPECT_EQ(got[i].key, client->Key());
  }
  // The client asks for heartbeats at its interval right after logging in.
  ASSERT_TRUE(Eventually([&] { return !server.HeartbeatRequests().empty(); }));
  // Requests are recorded in milliseconds, so this is the interval of one second.
  EXPECT_EQ(server.HeartbeatRequests()[0], 1000);
}

TEST_F(BrisqClientTest, EmptyKeyIsAcceptedAndSentAsAnEmptyField) {
  // The key is handed out during login, so it has to be set before Start.
  server.SetNextKey("");
  Start();
  ASSERT_TRUE(WaitData());
  ASSERT_TRUE(client->Publish(NewMessage("e", "r", "x")));
  ASSERT_TRUE(WaitMessages(1));
  EXPECT_EQ(server.Messages()[0].key, "");
  EXPECT_TRUE(server.Faults().empty());
}

TEST_F(BrisqClientTest, FailedLoginsAreReportedAndRetried) {
  struct Case {
    BrisqServer::AuthMode mode;
    std::string error;  // prefix
    std::string extra;  // another error seen first, if any
    // Only the stalled login uses a shorter limit: it fails by running out of time, and 100 ms
    // saves the ten seconds the others never wait for.
    std::chrono::milliseconds answerTimeout = 10000ms;
  };
  std::vector<Case> cases = {
      {BrisqServer::AuthMode::Refuse, "auth:proto_error", ""},
      {BrisqServer::AuthMode::UnknownAnswer, "auth:proto", "server auth response 0x1234 unknown"},
      {BrisqServer::AuthMode::OverlongKey, "auth:key:", ""},
      {BrisqServer::AuthMode::Stall, "auth:response:", "", 100ms},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so logins count from zero. The order of these locals matters
    // too: the client is destroyed before the recorder it points to and the server it talks to,
    // even when an ASSERT leaves early.
    BrisqServer local;
    local.SetAuthMode(c.mode);
    Recorder rec;
    Client cli;
    cli.SetHooks(&rec);
    Timing timing;
    timing.authAnswer = c.answerTimeout;
    timing.sleep = [](std::chrono::nanoseconds, std::stop_token) { std::this_thread::sleep_for(1ms); };
    cli.SetTiming(timing);
    ASSERT_TRUE(cli.Creds(local.Host(), local.Port(), "u//t", kPassword).has_value());
    ASSERT_TRUE(cli.Connect().has_value());
    // A second login can only follow the end of the first, so it proves the retry and means that
    // the first failure has run its course.
    ASSERT_TRUE(Eventually([&] { return local.Logins().size() >= 2; })) << c.error;
    EXPECT_TRUE(rec.HasError(c.error)) << c.error;
    if (!c.extra.empty()) {
      EXPECT_TRUE(rec.HasError(c.extra)) << c.extra;
    }
    // Only EXPECT fits in this lambda, since it returns an int and ASSERT would return nothing.
    // HasError stays outside because it takes the same mutex.
    rec.With([&] {
      EXPECT_FALSE(rec.auths.empty());
      for (const auto& a : rec.auths) EXPECT_TRUE(a.starts_with(c.error)) << a;
      for (const auto& e : rec.errors) EXPECT_EQ(e.find(kPassword), std::string::npos) << e;
      return 0;
    });
    EXPECT_FALSE(cli.DataReady());
    EXPECT_EQ(local.DataLinksAccepted(), 0u);
  }
}

TEST_F(BrisqClientTest, BindUnbindAndStatusAnswersReachTheHooks) {
  server.SetStatusValues({{"queued", 3}, {"sent", 42}});
  Start();
  ASSERT_TRUE(WaitData());
  BindReq bind{brisq_rk::From("logging"), BRISQ_BIND_TRANS, "prefix:", 0};
  client->Bind(bind);
  // The same bind goes out twice to show that each request gets an answer of its own, with route
  // ids 1 and 2. The unbind then names route 2.
  client->Bind(bind);
  client->Status();
  client->Unbind(UnbindReq{brisq_rk::From("logging"), 2, 0});
  // Unbind is the last request, and answers come in the order of the requests, so once it is
  // answered the binds and the status are recorded too.
  ASSERT_TRUE(Eventually([&] { return hooks.With([&] { return hooks.unbinds.size(); }) == 1; }));
  hooks.With([&] {
    EXPECT_EQ(hooks.binds.size(), 2u);
    EXPECT_EQ(hooks.binds[0].OutRouteId, 1u);
    EXPECT_EQ(hooks.binds[1].OutRouteId, 2u);
    EXPECT_EQ(hooks.statuses.size(), 1u);
    EXPECT_EQ(hooks.statuses[0], (std::map<std::string, std::uint32_t>{{"queued", 3}, {"sent", 42}}));
    EXPECT_EQ(hooks.unbinds[0].RouteId, 2u);
    EXPECT_EQ(hooks.unbinds[0].OutSuccess, 1u);
    return 0;
  });
  auto binds = server.Binds();
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].flags, 0x0100);
  EXPECT_EQ(binds[0].exchange, "logging");
  EXPECT_EQ(binds[0].program, "prefix:");
  EXPECT_EQ(server.Unbinds().at(0).exchange, "logging");
}

TEST_F(BrisqClientTest, StatusAnswerOfOnlyTheEndMarkIsEmpty) {
  Start();
  ASSERT_TRUE(WaitData());
  // The server was given no values, so its answer holds no pairs. The hook must still run, once,
  // with an empty map.
  client->Status();
  ASSERT_TRUE(Eventually([&] { return hooks.With([&] { return hooks.statuses.size(); }) == 1; }));
  EXPECT_TRUE(hooks.With([&] { return hooks.statuses[0].empty(); }));
}

TEST_F(BrisqClientTest, ProtocolViolationsEndTheCommandLink) {
  struct Case {
    std::string bytes, error;
  };
  // The lengths are spelled out because the bytes contain zeros, at which a string built from a
  // bare pointer would end. The first three are answers to requests the client never made; the
  // last starts with an unknown code, which the error prints in hex.
  std::vector<Case> cases = {
      {std::string("\xB1\x71\x00\x00\x00\x01", 6), "protocol violation (exp bind, <nil>)"},
      {std::string("\x17\x1B\x00\x00\x00\x01", 6), "protocol violation (exp unbind)"},
      {std::string("\x57\xA7\x00\x00", 4), "protocol violation (exp stats)"},
      {std::string("\x12\x34", 2), "protocol violation: 1234"},
  };
  Start();
  std::size_t logins = 1;
  for (const auto& c : cases) {
    // Waits for the login that followed the previous case, so the bytes go to the new command link
    // and not to the one just broken.
    ASSERT_TRUE(Eventually([&] { return server.Logins().size() >= logins && client->DataReady(); }));
    server.SendCommandBytes(c.bytes);
    ASSERT_TRUE(Eventually([&] { return hooks.HasError(c.error); })) << c.error;
    // The client logs in again.
    ++logins;
    ASSERT_TRUE(Eventually([&] { return server.Logins().size() >= logins; })) << c.error;
  }
  EXPECT_TRUE(hooks.HasError("reading on command channel terminated"));
  // Each of the four cases broke one command link, and the fifth login has been seen by now.
  EXPECT_GE(hooks.With([&] { return hooks.disconnects; }), 4);
}

TEST_F(BrisqClientTest, AnswersHeartbeatsAndDropsASilentServer) {
  server.SetHeartbeats(20ms);
  Start();
  client->SetHeartBeat(20ms);
  ASSERT_TRUE(WaitData());
  ASSERT_TRUE(Eventually([&] { return server.HeartbeatsReceived() >= 3; }));
  // Start may have logged in under the one-second interval before SetHeartBeat ran, so 20 can come
  // after a first request of 1000. Hence the search through the whole list.
  EXPECT_TRUE(Eventually([&] {
    auto requests = server.HeartbeatRequests();
    return std::find(requests.begin(), requests.end(), 20) != requests.end();
  }));
  // The server falls silent after having sent heartbeats. With an interval of 20 ms the link
  // counts as dead after 60 ms, and the client logs in again.
  server.SetHeartbeats(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return hooks.HasError("dead: missing heartbeat"); }));
  ASSERT_TRUE(Eventually([&] { return server.Logins().size() >= 2; }));
}

TEST_F(BrisqClientTest, ServerThatNeverSendsHeartbeatsIsNotDropped) {
  Start();
  client->SetHeartBeat(10ms);
  ASSERT_TRUE(WaitData());
  // A fixed sleep, since the absence of a drop is no state to wait for. It is well past the
  // maximum age of 30 ms, so an age check that also covered a server without heartbeats would show
  // as a second login.
  std::this_thread::sleep_for(200ms);  // twenty heartbeat intervals
  EXPECT_EQ(server.Logins().size(), 1u);
  EXPECT_EQ(server.HeartbeatsReceived(), 0u);
  EXPECT_FALSE(hooks.HasError("dead"));
}

TEST_F(BrisqClientTest, DataLinkIsRedialledWhileTheCommandLinkLivesAndKeepsQueuedMessages) {
  Start();
  ASSERT_TRUE(WaitData());
  ASSERT_TRUE(client->Publish(NewMessage("e", "r", "before")));
  ASSERT_TRUE(WaitMessages(1));

  // Hold the client without a data link: the next data links are refused and its back-off sleeps
  // wait at the gate.
  gate.Close();
  server.SetAcceptDataLinks(false);
  server.DropDataLinks();
  ASSERT_TRUE(Eventually([&] { return gate.Sleeps() >= 1 && !client->DataLinked(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(client->Publish(NewMessage("e", "r", "gap " + std::to_string(i))));
  // Without a data link nothing takes messages off the queue, so all hundred are still there.
  EXPECT_EQ(client->DataBacklog(), 100u);

  // Links are accepted again before the gate opens, so the retry that follows the release can
  // succeed.
  server.SetAcceptDataLinks(true);
  gate.Open();
  ASSERT_TRUE(WaitMessages(101));
  auto got = server.Messages();
  // Index 0 is the message sent before the gap, so "gap 0" sits at 1. The comparison shows that
  // the queue kept its order across the redial.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[1 + i].payload, "gap " + std::to_string(i));
  EXPECT_EQ(server.CommandLinksAccepted(), 1u);  // the command link never broke
  EXPECT_EQ(server.Logins().size(), 1u);
}

TEST_F(BrisqClientTest, CommandLinksAreServedWhileTheDataTaskWaitsOutItsBackOff) {
  Start();
  ASSERT_TRUE(WaitData());
  // Hold the data task in a back-off sleep: its next data links are refused.
  gate.Close();
  // The count runs from the start of the test, so only growth beyond this value shows that the
  // data task has reached the closed gate.
  const int sleeps = gate.Sleeps();
  server.SetAcceptDataLinks(false);
  server.DropDataLinks();
  ASSERT_TRUE(Eventually([&] { return gate.Sleeps() > sleeps && !client->DataLinked(); }));
  // Two more logins meanwhile, each announced to the data task, which takes none of them yet.
  for (std::size_t logins = 2; logins <= 3; ++logins) {
    server.DropCommandLinks();
    ASSERT_TRUE(Eventually([&] { return server.Logins().size() >= logins && client->DataReady(); }));
  }
  // An answered status request proves that the command link works while the data task is still
  // held.
  client->Status();
  ASSERT_TRUE(Eventually([&] { return hooks.With([&] { return hooks.statuses.size(); }) == 1; }));

  // Released, the data task links under the newest login.
  server.SetAcceptDataLinks(true);
  gate.Open();
  ASSERT_TRUE(client->Publish(NewMessage("e", "r", "after the wait")));
  ASSERT_TRUE(WaitMessages(1));
  // Three keys have been issued by now. Linking under an earlier announced login would stamp the
  // message with an older one.
  EXPECT_EQ(server.Messages()[0].key, server.IssuedKeys().back());
}

TEST_F(BrisqClientTest, MessagesOfAFailedWriteGoOutOnTheNextLink) {
  Timing timing;
  timing.write = 200ms;
  Start("dravik//mem", timing);
  ASSERT_TRUE(WaitData());
  // A server that stops reading lets the socket buffers fill up. 24 messages of 1 MiB are meant to
  // exceed them, so a write blocks until its 200 ms limit passes.
  server.SetStallData(true);
  const std::string big(1 << 20, 'b');
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(client->Publish(NewMessage("e", std::to_string(i), big)));
  ASSERT_TRUE(Eventually([&] { return hooks.HasErrorContaining("i/o timeout"); }));
  // The stall is lifted only after the timeout was reported; earlier, the blocked write could
  // finish and nothing would have to be sent again.
  server.SetStallData(false);
  std::set<std::string> routes;
  ASSERT_TRUE(Eventually([&] {
    // The condition runs again on every poll, so the set starts empty each time. It counts
    // distinct routes because a message resent after a failed write may arrive twice.
    routes.clear();
    for (const auto& m : server.Messages())
      if (m.payload.size() == big.size()) routes.insert(m.route);
    return routes.size() == 24;
  })) << routes.size();
}

TEST_F(BrisqClientTest, MalformedDataFramesDropOnlyTheDataLink) {
  Start();
  ASSERT_TRUE(WaitData());
  // The literal is split after \x02 because a hex escape would swallow the e that follows. The
  // route length of 200 is above the limit of 127 for a key.
  std::string overrun = std::string("\x02" "ex") + static_cast<char>(200) + std::string(200, 'r');
  server.SendDataBytes(overrun);
  ASSERT_TRUE(Eventually([&] { return hooks.HasError("requested buffer overrun"); }));
  ASSERT_TRUE(Eventually([&] { return server.DataLinksAccepted() >= 2 && client->DataLinked(); }));

  // A valid exchange, route and 16-byte id, then an empty sender and no hops, so that the reader
  // gets as far as the payload length, here 4294967295.
  std::string huge = std::string("\x02" "ex\x01r") + std::string(16, '\0') + std::string("\0\0", 2) + "\xFF\xFF\xFF\xFF";
  server.SendDataBytes(huge);
  ASSERT_TRUE(Eventually([&] { return hooks.HasError("payload of 4294967295 bytes exceeds"); }));
  ASSERT_TRUE(Eventually([&] { return server.DataLinksAccepted() >= 3 && client->DataLinked(); }));
  EXPECT_EQ(server.CommandLinksAccepted(), 1u);
  ASSERT_TRUE(client->Publish(NewMessage("e", "r", "still works")));
  ASSERT_TRUE(WaitMessages(1));
}

TEST_F(BrisqClientTest, DeliveredMessagesGoToTheHookOrToReceive) {
  Start();
  ASSERT_TRUE(WaitData());
  server.Deliver("logging", "logs.x", "peer-1", {3, 0x01020304}, "payload-1");
  ASSERT_TRUE(Eventually([&] { return hooks.With([&] { return hooks.messages.size(); }) == 1; }));
  hooks.With([&] {
    const Message& m = hooks.messages[0];
    EXPECT_EQ(m.Exchange.ToString(), "logging");
    EXPECT_EQ(m.Route.ToString(), "logs.x");
    EXPECT_EQ(m.Sender.ToString(), "peer-1");
    EXPECT_EQ(m.Hops, (std::vector<std::uint32_t>{3, 0x01020304}));
    EXPECT_EQ(m.Payload, "payload-1");
    return 0;
  });
  // Switched under the lock and before the next delivery, so that the second message is refused by
  // the hook and ends up in Receive.
  hooks.With([&] { return hooks.consume = false; });
  server.Deliver("logging", "logs.y", "peer-1", {}, "payload-2");
  auto received = ReceiveBlocking();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->Payload, "payload-2");
  // With nothing queued, a call that may not block comes back empty at once.
  EXPECT_FALSE(client->Receive(false).has_value());
}

TEST_F(BrisqClientTest, SynchronousHooksRunInsideReceive) {
  // Built by hand because Start does not switch to synchronous hooks, which has to happen before
  // Connect for the login to be held back too.
  client = NewClient();
  client->SetHooks(&hooks);
  client->SetSynchronous(true);
  hooks.consume = false;
  ASSERT_TRUE(client->Creds(server.Host(), server.Port(), "u//t", kPassword).has_value());
  ASSERT_TRUE(client->Connect().has_value());
  ASSERT_TRUE(WaitData());
  // The login is complete, since the data link is up, yet its hook waits until Receive is called.
  EXPECT_TRUE(hooks.With([&] { return hooks.auths.empty(); }));
  client->Bind(BindReq{brisq_rk::From("x"), BRISQ_BIND_TRANS, "prefix:", 0});
  // Without blocking, Receive runs one waiting event per call: the login's, then the bind answer's.
  ASSERT_TRUE(Eventually([&] {
    EXPECT_FALSE(client->Receive(false).has_value());
    return hooks.With([&] { return hooks.binds.size(); }) == 1;
  }));
  EXPECT_EQ(hooks.With([&] { return hooks.auths; }), std::vector<std::string>{""});
  server.Deliver("x", "y", "s", {}, "m");
  auto received = ReceiveBlocking();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->Payload, "m");
}

TEST_F(BrisqClientTest, ServerDownAtStartIsReachedLater) {
  // The client gets the port once, in Creds, so this test depends on the server coming back on the
  // same port.
  server.Stop();
  Start();
  ASSERT_TRUE(Eventually([&] { return hooks.HasErrorContaining("refused"); }));
  EXPECT_FALSE(client->DataReady());
  server.Start();
  ASSERT_TRUE(WaitData());
  ASSERT_TRUE(client->Publish(NewMessage("e", "r", "late")));
  ASSERT_TRUE(WaitMessages(1));
}

TEST_F(BrisqClientTest, CommandLinkDropReconnectsBothLinks) {
  Start();
  ASSERT_TRUE(WaitData());
  server.DropCommandLinks();
  // Losing the command link costs the data link as well, so both counters reach two.
  ASSERT_TRUE(Eventually([&] { return server.Logins().size() >= 2 && server.DataLinksAccepted() >= 2 && client->DataLinked(); }));
  EXPECT_EQ(server.Messages().size(), 0u);
  ASSERT_TRUE(client->Publish(NewMessage("e", "r", "after")));
  ASSERT_TRUE(WaitMessages(1));
  EXPECT_EQ(server.Messages()[0].key, server.IssuedKeys().back());
}

TEST_F(BrisqClientTest, ShutdownSendsWhatIsQueuedAndEndsTheTasks) {
  Start();
  ASSERT_TRUE(WaitData());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(client->Publish(NewMessage("e", "r", std::to_string(i))));
  client->Shutdown();
  // The wait is needed although Shutdown has returned: bytes already written may still be on their
  // way to the server.
  EXPECT_TRUE(WaitMessages(300)) << server.Messages().size();
  EXPECT_FALSE(client->Publish(NewMessage("e", "r", "late")));
}

}  // namespace
}  // namespace brisqkit
