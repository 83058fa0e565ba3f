// PostgreSQL failing under a request in flight: its backend terminated, or a statement held up by
// another session's lock past the request's deadline. The request ends in time with a JSON error
// (or, after a clean retry, the right answer) and the server keeps serving.
#include <gtest/gtest.h>

#include <future>

#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWaitingBackends =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";

int waiting(const ServerProcess& srv) { return std::atoi(srv.Database().FirstValue(kWaitingBackends).c_str()); }

void expectServing(const ServerProcess& srv) {
  for (int i = 0; i < 5; ++i) {
    auto r = Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s);
    EXPECT_EQ(r.status, 200) << "request " << i << " after the fault: " << r.body << "\n" << srv.Log();
  }
}

TEST(BackendFaultsTest, TerminatedBackendUnderARequestEndsItCleanlyAndThePoolRecovers) {
  // A request that missed its backend's end would wait for its deadline, made five minutes here;
  // the bound on its end after the termination sits far from that and from a slow machine's
  // answer.
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "5m"}});
  ASSERT_TRUE(srv.Start());
  ASSERT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token()).status, 200) << srv.Log();

  LockHolder lock(srv.Database().URL(), "users");
  auto inFlight = std::async(std::launch::async, [&] {
    auto r = Fetch(srv.Public() + "/user?size=20", srv.Token(), 180s);
    return std::pair(std::move(r), std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(Eventually([&] { return waiting(srv) > 0; }, 60s)) << "the request never reached PostgreSQL";
  EXPECT_EQ(srv.Database().FirstValue(
                "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity"
                " WHERE datname = current_database() AND wait_event_type = 'Lock'"),
            "1");
  const auto terminated = std::chrono::steady_clock::now();
  lock.Release();

  auto [r, answered] = inFlight.get();
  EXPECT_TRUE(r.status == 200 || CleanJSONError(r)) << r.status << " " << r.contentType << " " << r.body;
  EXPECT_LT(answered - terminated, 30s);
  expectServing(srv);
}

TEST(BackendFaultsTest, StatementOutlivingTheDeadlineEndsTheRequestInTimeAndIsCancelled) {
  // A statement that outlived its request would hold it until the lock goes, after the caller has
  // given up: the bound sits far from that and from the 5 s deadline on a slow machine.
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "5s"}});
  ASSERT_TRUE(srv.Start());
  ASSERT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token()).status, 200) << srv.Log();

  LockHolder lock(srv.Database().URL(), "users");
  auto r = Fetch(srv.Public() + "/user?size=20", srv.Token(), 90s);
  EXPECT_TRUE(CleanJSONError(r)) << r.status << " " << r.contentType << " " << r.body;
  EXPECT_LT(r.took, 25s);
  // The statement itself must not stay queued behind the lock after its request has ended.
  EXPECT_TRUE(Eventually([&] { return waiting(srv) == 0; }, 30s)) << waiting(srv) << " statements still wait";
  lock.Release();
  expectServing(srv);
}

}  // namespace
}  // namespace dravik::systemtest
