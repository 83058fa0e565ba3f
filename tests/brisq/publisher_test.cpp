/*
 * Runs the brisq client against a fake server and compares what that server received with what the
 * client logged. A test builds the client from an explicit Config or from the settings, waits
 * until the server has seen the expected link, login, bind or message, and only then checks it.
 * The waiting is needed because the client connects and sends in the background, after NewClient()
 * and Pub() have returned. When a test ends, the captured lines are searched for the password.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "brisq/brisq.h"
#include "config/keys_mq.h"
#include "config/store.h"
#include "fakes/brisq_server.h"
#include "json/json.h"
#include "logger/log.h"

namespace dravik::brisq {
namespace {

using namespace std::chrono_literals;
using fakes::BrisqServer;

// An unusual string, so that finding it in a log line can only mean that the password was written
// there.
constexpr const char* kPassword = "pw-Never-Logged-42";

// Keeps every entry written to it.
class CaptureLog final : public logger::Logger {
 public:
  struct Line {
    unsigned level = 0;
    std::string message;
    std::string errorCode, errorMessage, errorText;
    logger::Data data;
    bool publish = true;
  };

  // Accepts every level, so debug lines are captured too and searched for the password.
  bool Enabled(unsigned) const override { return true; }
  void Emit(const request::Context&, unsigned level, logger::ErrorArg err, const logger::Data* data,
            std::string message, bool publish) override {
    // Copies the data, because the pointer belongs to the caller and may be null; a null becomes
    // an empty set.
    Line line{level, std::move(message), "", "", "", data ? *data : logger::Data{}, publish};
    // A coded error fills code, message and text, a plain one only the text. With no error all
    // three stay empty.
    if (const auto* record = err.Record()) {
      line.errorCode = record->CodeName;
      line.errorMessage = record->Msg;
      line.errorText = record->Text();
    } else if (const auto* plain = err.Plain()) {
      line.errorText = plain->text;
    }
    // The client logs from its own threads while the test reads, so the list is guarded. The line
    // is built before the lock is taken, which keeps the locked part short.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

  std::vector<Line> Lines() const {
    // Returns a copy, so callers can go through the lines without holding the lock.
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<Line> With(std::string_view message) const {
    std::vector<Line> found;
    // Goes through Lines(), which takes the lock itself. Locking here as well would block for
    // good, since the mutex is not recursive.
    for (auto& line : Lines())
      if (line.message == message) found.push_back(line);
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

class PublisherTest : public ::testing::Test {
 protected:
  // The settings are global to the process, so they are cleared before and after each test; one
  // test sets a host that would otherwise give the next one a publisher.
  void SetUp() override { config::ResetStore(); }
  void TearDown() override {
    // The client is let go first, so that lines it logs while shutting down are part of the search
    // as well.
    pub.reset();
    config::ResetStore();
    for (const auto& line : log->Lines()) {
      std::string all = line.message + line.errorText;
      // Covers keys and values of the data too, since connection details are logged there and not
      // in the message.
      for (const auto& [k, v] : line.data) all += k + v.dump();
      EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
    }
  }

  Config Cfg(std::string exchange = "", std::string program = "prefix:") {
    // The exchange is empty unless a test asks for one, so only the tests about binding name it.
    return Config{server.Host(), "dravik//mem", kPassword, std::move(exchange), std::move(program), server.Port()};
  }
  bool WaitData() {
    return BrisqServer::WaitFor([&] { return server.OpenDataLinks() > 0; });
  }

  // Declared before the client and therefore destroyed after it, so the client's links do not
  // outlive their server.
  BrisqServer server;
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::shared_ptr<Client> pub;
};

TEST_F(PublisherTest, NoHostMeansNoPublisherAndNoLogLine) {
  // With nullopt the configuration comes from the settings, which have just been reset and hold no
  // host. Publishing is optional, so a missing host is silent and not an error.
  EXPECT_EQ(NewClient(std::nullopt, log), nullptr);
  Config cfg = Cfg();
  cfg.Host.clear();
  EXPECT_EQ(NewClient(cfg, log), nullptr);
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(PublisherTest, DefaultSettingsPublishAndNeverBind) {
  // Only host, port and password are set; the user, queue and queue type checked below are the
  // defaults.
  config::Set(config::keys::BRISQHost, server.Host());
  config::Set(config::keys::BRISQPort, static_cast<std::uint64_t>(server.Port()));
  config::Set(config::keys::BRISQPass, kPassword);
  pub = NewClient(std::nullopt, log);
  ASSERT_NE(pub, nullptr);
  ASSERT_TRUE(WaitData());
  auto logins = server.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "dravik");
  EXPECT_EQ(logins[0].queue, "");
  EXPECT_EQ(logins[0].queueType, "mem:drop,private,backlog=4096");
  EXPECT_EQ(logins[0].password, kPassword);

  // The prefix has 12 characters, so the route is 150 long. It arrives cut to its first 127
  // characters, while the payload is untouched.
  const std::string longRoute = "logs.dravik." + std::string(150 - 12, 't');
  ASSERT_TRUE(pub->Pub(request::Context(), "logging", longRoute, "{\"message\":\"hi\"}").has_value());
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return server.Messages().size() == 1; }));
  auto m = server.Messages()[0];
  EXPECT_EQ(m.exchange, "logging");
  EXPECT_EQ(m.route, longRoute.substr(0, 127));
  EXPECT_EQ(m.payload, "{\"message\":\"hi\"}");

  pub->Close();
  std::this_thread::sleep_for(100ms);  // a bind or unbind would have reached the server by now
  EXPECT_TRUE(server.Binds().empty());
  EXPECT_TRUE(server.Unbinds().empty());
  EXPECT_EQ(pub->Route(), 0u);
}

TEST_F(PublisherTest, BindsAfterEveryLoginAndCloseUnbindsTheLatestRoute) {
  pub = NewClient(Cfg("logging", "prefix:"), log);
  ASSERT_NE(pub, nullptr);
  // Route() becomes the id that the server assigned to the bind, so waiting for 1 waits for the
  // whole exchange of login and bind.
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return pub->Route() == 1; }));
  auto binds = server.Binds();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].flags, 0x0100);
  EXPECT_EQ(binds[0].exchange, "logging");
  EXPECT_EQ(binds[0].program, "prefix:");

  // A bind ends with its connection. The client must log in and bind again by itself, and it then
  // holds the new id, 2.
  server.DropCommandLinks();
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return pub->Route() == 2; }));
  EXPECT_EQ(server.Binds().size(), 2u);

  pub->Close();
  EXPECT_EQ(pub->Route(), 0u);
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return server.Unbinds().size() == 1; }));
  // The unbind has to name the current id: route 1 went with the lost link and means nothing to
  // the server any more.
  EXPECT_EQ(server.Unbinds()[0].routeId, 2u);
  EXPECT_EQ(server.Unbinds()[0].exchange, "logging");
  // The route is already 0, so a second Close() has nothing to undo and must not send another
  // unbind.
  pub->Close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Unbinds().size(), 1u);
  // The links stay up after Close.
  ASSERT_TRUE(pub->Pub(request::Context(), "logging", "r", "after close").has_value());
  EXPECT_TRUE(BrisqServer::WaitFor([&] { return server.Messages().size() == 1; }));
}

TEST_F(PublisherTest, RefusedLoginIsLoggedAndAFullQueueRefusesAtOnce) {
  server.SetAuthMode(BrisqServer::AuthMode::Refuse);
  pub = NewClient(Cfg("logging"), log);
  ASSERT_NE(pub, nullptr);
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return !log->With("brisq: unable to authenticate with brisq").empty(); }));
  auto line = log->With("brisq: unable to authenticate with brisq")[0];
  EXPECT_EQ(line.level, logger::LvlError);
  // The client's own lines are marked as not to be published. Otherwise a failure to publish would
  // itself be queued for publishing.
  EXPECT_FALSE(line.publish);
  EXPECT_EQ(line.errorCode, "BRISQ");
  EXPECT_EQ(line.errorMessage, "auth:proto_error");
  EXPECT_EQ(line.data.at("operation"), "AuthHook");
  EXPECT_EQ(line.data.at("host"), server.Host());
  EXPECT_EQ(line.data.at("port"), server.Port());
  EXPECT_EQ(line.data.at("sender"), "dravik//mem");
  EXPECT_TRUE(server.Binds().empty());

  // With the login refused nothing leaves the queue, so it takes exactly 10000 messages. The next
  // one comes back with an error at once and does not wait for room.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(pub->Pub(request::Context(), "logging", "r", "x").has_value()) << i;
  for (int i = 0; i < 2; ++i) {
    auto refused = pub->Pub(request::Context(), "logging", "r", "x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().CodeName, "BRISQ");
    EXPECT_EQ(refused.error().Msg, "unable to publish messages to brisq");
  }
}

TEST_F(PublisherTest, ServerDownAtStartStillGivesAPublisherThatLogsEachAttempt) {
  // The client is given the address of a server that no longer listens, so the connection is
  // refused. NewClient() still returns a client, which goes on trying and queues messages
  // meanwhile.
  server.Stop();
  pub = NewClient(Cfg(), log);
  ASSERT_NE(pub, nullptr);
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return !log->With("brisq: error received from brisq").empty(); }));
  auto line = log->With("brisq: error received from brisq")[0];
  EXPECT_EQ(line.level, logger::LvlError);
  EXPECT_FALSE(line.publish);
  EXPECT_EQ(line.errorCode, "BRISQ");
  EXPECT_NE(line.errorMessage.find("refused"), std::string::npos) << line.errorMessage;
  EXPECT_EQ(line.data.at("operation"), "ErrorLogHook");
  // A connection that never opened is no failed login.
  EXPECT_TRUE(log->With("brisq: unable to authenticate with brisq").empty());
  EXPECT_TRUE(pub->Pub(request::Context(), "logging", "r", "queued meanwhile").has_value());
}

TEST_F(PublisherTest, DeliveredMessagesReachTheHandler) {
  std::mutex mu;
  std::vector<Message> got;
  bool liveContext = false;
  pub = NewClient(Cfg(), log, [&](const request::Context& ctx, const Message& m) {
    // Called from the client's own thread, so the results are guarded. The context is checked
    // inside the call, since that is when it has to be live.
    std::lock_guard lock(mu);
    liveContext = !ctx.Done();
    got.push_back(m);
  });
  ASSERT_NE(pub, nullptr);
  ASSERT_TRUE(WaitData());
  server.Deliver("logging", "logs.dravik.x", "peer", {9}, "payload");
  ASSERT_TRUE(BrisqServer::WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  std::lock_guard lock(mu);
  EXPECT_TRUE(liveContext);
  EXPECT_EQ(got[0].Route.ToString(), "logs.dravik.x");
  EXPECT_EQ(got[0].Sender.ToString(), "peer");
  EXPECT_EQ(got[0].Hops, std::vector<std::uint32_t>{9});
  EXPECT_EQ(got[0].Payload, "payload");
}

TEST_F(PublisherTest, OwnLinesWrapPlainErrorsAsServerErrors) {
  pub = NewClient(Cfg(), log);
  ASSERT_NE(pub, nullptr);
  // A plain error has no code, so the client gives it the code "Server" and keeps its text as the
  // message. The message also gets the "brisq: " prefix, as the searches below show.
  pub->LogErrorf("Probe", logger::PlainError{"boom"}, "failed {} times", 3);
  pub->LogDebugf("Probe", "quiet {}", "line");
  auto failed = log->With("brisq: failed 3 times");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].errorCode, "Server");
  EXPECT_EQ(failed[0].errorMessage, "boom");
  EXPECT_FALSE(failed[0].publish);
  auto debug = log->With("brisq: quiet line");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, logger::LvlDebug);
  EXPECT_EQ(debug[0].data.at("operation"), "Probe");
}

TEST_F(PublisherTest, MainLogEntriesArePublishedButTheirOwnFailuresAreNot) {
  logger::Options options;
  options.Workers = 1;
  options.Channel = 64;
  auto main = logger::New(options);
  // The client logs to the same log that publishes through it. The loop is broken by the publish
  // mark on the client's own lines, which is what this test checks.
  pub = NewClient(Cfg(), main);
  ASSERT_NE(pub, nullptr);
  main->SetBRISQ(pub);
  ASSERT_TRUE(WaitData());
  // One writer task keeps the order: the publisher's own line is handled before the entry.
  pub->LogErrorf("Probe", errors::New(errors::ErrBRISQ, "probe"), "own line");
  main->Info("hello from the main log");
  ASSERT_TRUE(BrisqServer::WaitFor([&] { return !server.Messages().empty(); }));
  ASSERT_EQ(server.Messages().size(), 1u);  // a published own line would have come first
  auto m = server.Messages()[0];
  EXPECT_EQ(m.exchange, "logging");
  EXPECT_TRUE(m.route.starts_with("logs.dravik.")) << m.route;
  auto entry = json::Value::parse(m.payload);
  EXPECT_EQ(entry["message"], "hello from the main log");
  // Detaches the publisher before the log is closed. Log and client refer to each other, and this
  // undoes one side of that.
  main->SetBRISQ(nullptr);
  (void)main->Close();
}

}  // namespace
}  // namespace dravik::brisq
