// SIGTERM while requests are in flight: they finish with their answers, the process exits 0 within
// the shutdown time-out, and no new connection is taken after the stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;

TEST(GracefulStopTest, TerminateDuringLoadFinishesRequestsInFlightAndExitsZero) {
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "30s"}});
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
  std::this_thread::sleep_for(1s);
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

}  // namespace
}  // namespace dravik::systemtest
