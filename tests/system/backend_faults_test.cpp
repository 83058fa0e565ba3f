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
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  ASSERT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token()).status, 200) << srv.Log();

  LockHolder lock(srv.Database().URL(), "users");
  auto inFlight = std::async(std::launch::async, [&] { return Fetch(srv.Public() + "/user?size=20", srv.Token(), 60s); });
  ASSERT_TRUE(Eventually([&] { return waiting(srv) > 0; }, 30s)) << "the request never reached PostgreSQL";
  EXPECT_EQ(srv.Database().FirstValue(
                "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity"
                " WHERE datname = current_database() AND wait_event_type = 'Lock'"),
            "1");
  lock.Release();

  auto r = inFlight.get();
  EXPECT_TRUE(r.status == 200 || CleanJSONError(r)) << r.status << " " << r.contentType << " " << r.body;
  EXPECT_LT(r.took, 20s);
  expectServing(srv);
}

TEST(BackendFaultsTest, StatementOutlivingTheDeadlineEndsTheRequestInTimeAndIsCancelled) {
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "3s"}});
  ASSERT_TRUE(srv.Start());
  ASSERT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token()).status, 200) << srv.Log();

  LockHolder lock(srv.Database().URL(), "users");
  auto r = Fetch(srv.Public() + "/user?size=20", srv.Token(), 60s);
  EXPECT_TRUE(CleanJSONError(r)) << r.status << " " << r.contentType << " " << r.body;
  // Three seconds of deadline; the rest is slack for a loaded machine.
  EXPECT_LT(r.took, 15s);
  // The statement itself must not stay queued behind the lock after its request has ended.
  EXPECT_TRUE(Eventually([&] { return waiting(srv) == 0; }, 10s)) << waiting(srv) << " statements still wait";
  lock.Release();
  expectServing(srv);
}

}  // namespace
}  // namespace dravik::systemtest
