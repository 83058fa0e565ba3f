// SIGTERM while requests are in flight: they finish with their answers, the process exits 0 within
// the shutdown time-out, and no new connection is taken after the stop. Before that stop comes the
// drain: the health check answers 503 while every other request is served and its connection
// closed after the answer; a second signal ends the drain, and SIGINT skips it.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <iostream>

#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

TEST(GracefulStopTest, TerminateDuringLoadFinishesRequestsInFlightAndExitsZero) {
  // Without a drain the requests are in flight when the listeners stop.
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "30s"}, {"QORVANTA_SERVICE_API_SERVER_DRAIN", "0s"}});
  ASSERT_TRUE(srv.Start());
  ASSERT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token()).status, 200) << srv.Log();

  // The requests are held in PostgreSQL so that they are surely in flight when the signal comes.
  LockHolder lock(srv.Database().URL(), "users");
  std::vector<std::future<Reply>> inFlight;
  for (int i = 0; i < 4; ++i)
    inFlight.push_back(
        std::async(std::launch::async, [&] { return Fetch(srv.Public() + "/user?size=20", srv.Token(), 60s); }));
  ASSERT_TRUE(Eventually(
      [&] {
        return srv.Database().FirstValue("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                         " AND wait_event_type = 'Lock'") == "4";
      },
      30s));

  auto stopped = std::async(std::launch::async, [&] { return srv.Stop(SIGTERM, 60s); });
  // The requests are let go only once the server has begun its stop.
  EXPECT_TRUE(Eventually(
      [&] { return srv.File("dravik_error.log").find("server shutting down") != std::string::npos; }, 60s))
      << srv.Log();
  lock.Release();

  for (auto& f : inFlight) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  auto status = stopped.get();
  ASSERT_TRUE(status.has_value()) << "the server did not stop within 60 s";
  EXPECT_EQ(*status, 0) << srv.Log();
  EXPECT_EQ(Fetch(srv.Public() + "/health", {}, 5s).status, 0);
}

TEST(GracefulStopTest, TerminateDrainsUntilASecondSignal) {
  // A drain far longer than the test: only the second signal ends it.
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_DRAIN", "10m"}});
  ASSERT_TRUE(srv.Start());
  const std::string users = srv.Public() + "/user?size=1";
  KeptAlive caller;
  auto before = caller.Fetch(users, srv.Token());
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_FALSE(before.closes);

  ::kill(srv.Pid(), SIGTERM);
  const auto term = Clock::now();
  // A server that never drained would answer 200 for the whole ten minutes.
  EXPECT_TRUE(Eventually([&] { return Fetch(srv.Public() + "/health", {}, 30s).status == 503; }, 60s, 20ms))
      << srv.Log();
  const auto out = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - term);
  // Every other request is still served: on the connection kept from before, whose answer then
  // closes it, and on the new connection the next request needs.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto during = caller.Fetch(users, srv.Token());
    EXPECT_EQ(during.status, 200) << during.body;
    EXPECT_TRUE(during.closes);
    EXPECT_EQ(during.connections, i == 0 ? 0 : 1);
  }
  EXPECT_EQ(Fetch(srv.Public() + "/health-check", {}, 30s).status, 503);
  EXPECT_TRUE(srv.Running());

  const auto second = Clock::now();
  auto status = srv.Stop(SIGTERM, 60s);
  const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - second);
  ASSERT_TRUE(status.has_value()) << "the second SIGTERM did not end the drain";
  EXPECT_EQ(*status, 0) << srv.Log();
  // A second signal that did not end the drain would leave the server up for ten minutes.
  EXPECT_LT(stopped, 30s);
  const std::string log = srv.File("dravik_error.log");
  EXPECT_NE(log.find("server draining for 10m0s"), std::string::npos) << log;
  EXPECT_LT(log.find("server draining"), log.find("server shutting down")) << log;
  std::cout << "drain: health check 503 after " << out.count() << " ms; stopped " << stopped.count()
            << " ms after the second SIGTERM\n";
}

TEST(GracefulStopTest, InterruptStopsWithoutADrain) {
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_DRAIN", "10m"}});
  ASSERT_TRUE(srv.Start());
  auto status = srv.Stop(SIGINT, 60s);
  ASSERT_TRUE(status.has_value()) << "SIGINT did not stop the server";
  EXPECT_EQ(*status, 0) << srv.Log();
  const std::string log = srv.File("dravik_error.log");
  EXPECT_EQ(log.find("server draining"), std::string::npos) << log;
  EXPECT_NE(log.find("server shutting down"), std::string::npos) << log;
}

}  // namespace
}  // namespace dravik::systemtest
