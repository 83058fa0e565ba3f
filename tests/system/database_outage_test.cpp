// PostgreSQL as a whole going away under a serving server and coming back, and a multi-row write
// whose backend is terminated halfway through its transaction: requests end in time with a JSON
// error during the outage and succeed after it, and a write is either all there or not at all.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "system/server_process.h"
#include "toolkit/uuid.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPaths[] = {"/user?size=20", "/account/current", "/user/70001"};

TEST(DatabaseOutageTest, RequestsFailCleanlyWhilePostgresIsDownAndSucceedOnceItIsBack) {
  PrivateServices services;
  ASSERT_TRUE(services.Started());
  // With PostgreSQL down its port refuses connections, and a request fails at once or at its
  // 10 s deadline at the latest; one that waited for the database would wait until it is back,
  // after the outage's requests. The bound sits far from both.
  constexpr auto kBound = 30s;
  constexpr auto kCallerLimit = 90s;
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "10s"}}, services.Value("DRAVIK_TEST_PG_URL"));
  ASSERT_TRUE(srv.Start());
  for (const auto* path : kPaths) ASSERT_EQ(Fetch(srv.Public() + path, srv.Token()).status, 200) << path << srv.Log();

  ASSERT_TRUE(services.StopPostgres());
  for (int round = 0; round < 2; ++round) {
    for (const auto* path : kPaths) {
      auto r = Fetch(srv.Public() + path, srv.Token(), kCallerLimit);
      // Cached answers (the API token, the account) may still be served; nothing else.
      EXPECT_TRUE(r.status == 200 || CleanJSONError(r)) << path << ": " << r.status << " " << r.body;
      EXPECT_LT(r.took, kBound) << path;
    }
  }
  auto write = Fetch(srv.Public() + "/user/70001", srv.Token(), kCallerLimit, "PUT", R"({"firstname":"Outage"})");
  EXPECT_TRUE(CleanJSONError(write)) << "a write with the database down: " << write.status << " " << write.body;
  EXPECT_LT(write.took, kBound);
  auto health = Fetch(srv.Public() + "/health", {}, 30s);
  EXPECT_EQ(health.status, 200);

  ASSERT_TRUE(services.StartPostgres());
  // The first statements after the restart meet the pool's dead connections and reopen it.
  EXPECT_TRUE(Eventually([&] { return Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s).status == 200; }, 90s,
                         500ms))
      << srv.Log();
  for (int i = 0; i < 3; ++i) {
    for (const auto* path : kPaths) {
      auto r = Fetch(srv.Public() + path, srv.Token(), 30s);
      EXPECT_EQ(r.status, 200) << path << " after the restart: " << r.body << "\n" << srv.Log();
    }
  }
  EXPECT_EQ(srv.Database().FirstValue("SELECT firstname FROM users WHERE user_id = 70001"), "Sys");
  auto saved = Fetch(srv.Public() + "/user/70001", srv.Token(), 30s, "PUT", R"({"firstname":"Back"})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(srv.Database().FirstValue("SELECT firstname FROM users WHERE user_id = 70001"), "Back");
}

// What an account creation leaves behind: its account, its own user, its limits and its token.
struct CreatedRows {
  int accounts, users, limits, tokens;
};

CreatedRows rowsOf(const ServerProcess& srv, const std::string& url) {
  auto count = [&](const std::string& sql) { return std::atoi(srv.Database().FirstValue(sql).c_str()); };
  return {
      count(fmt::format("SELECT count(*) FROM accounts WHERE account_url = '{}'", url)),
      count(fmt::format("SELECT count(*) FROM users WHERE email LIKE 'account-user@{}.%'", url)),
      count(fmt::format("SELECT count(*) FROM account_limits JOIN accounts USING (account_id) WHERE account_url = '{}'",
                        url)),
      count(fmt::format(
          "SELECT count(*) FROM api_auth_tokens JOIN accounts USING (account_id) WHERE account_url = '{}'", url)),
  };
}

TEST(DatabaseOutageTest, AccountCreationWithItsBackendTerminatedMidwayIsAllOrNothing) {
  const std::string super = toolkit::NewUUID();
  // A creation whose backend is gone and that missed it would wait for its deadline, made five
  // minutes here; the bound on its end after the termination sits far from that and from a slow
  // machine's answer.
  constexpr auto kBound = 30s;
  ServerProcess srv(Settings{{"QORVANTA_SUPER_ACCESS_LOGINS", R"({"system-test":")" + super + R"("})"},
                             {"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "5m"}});
  ASSERT_TRUE(srv.Start());
  auto create = [&](const std::string& url, std::chrono::milliseconds limit) {
    return Fetch(srv.Internal() + "/account", super, limit, "POST",
                 fmt::format(R"({{"name":"Fault","_ui_base_url":"{}","_account_uuid":"{}"}})", url, toolkit::NewUUID()));
  };

  // The transaction is made to wait at one of its later tables, with the account and its user
  // written, and its backend is terminated there.
  for (const char* table : {"account_limits", "api_auth_tokens"}) {
    SCOPED_TRACE(table);
    const std::string url = fmt::format("fault-{}", table);
    std::future<std::pair<Reply, std::chrono::steady_clock::time_point>> inFlight;
    std::chrono::steady_clock::time_point terminated;
    {
      LockHolder lock(srv.Database().URL(), table);
      inFlight = std::async(std::launch::async, [&] {
        auto r = create(url, 180s);
        return std::pair(std::move(r), std::chrono::steady_clock::now());
      });
      ASSERT_TRUE(Eventually(
          [&] {
            return srv.Database().FirstValue("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                             " AND wait_event_type = 'Lock'") != "0";
          },
          30s))
          << "the creation never waited on " << table;
      EXPECT_EQ(srv.Database().FirstValue(
                    "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity"
                    " WHERE datname = current_database() AND wait_event_type = 'Lock'"),
                "1");
      terminated = std::chrono::steady_clock::now();
    }
    auto [r, answered] = inFlight.get();
    EXPECT_LT(answered - terminated, kBound);
    auto rows = rowsOf(srv, url);
    if (r.status == 200) {
      EXPECT_TRUE(rows.accounts == 1 && rows.users == 1 && rows.limits == 1 && rows.tokens == 1)
          << "answered 200 but " << rows.accounts << " accounts, " << rows.users << " users, " << rows.limits
          << " limits, " << rows.tokens << " tokens";
    } else {
      EXPECT_TRUE(CleanJSONError(r)) << r.status << " " << r.body;
      EXPECT_TRUE(rows.accounts == 0 && rows.users == 0 && rows.limits == 0 && rows.tokens == 0)
          << "failed, yet left " << rows.accounts << " accounts, " << rows.users << " users, " << rows.limits
          << " limits, " << rows.tokens << " tokens";
      // Nothing of the failed attempt stands in the way of the same creation made again.
      auto again = create(url, 30s);
      EXPECT_EQ(again.status, 200) << again.body << "\n" << srv.Log();
      rows = rowsOf(srv, url);
      EXPECT_TRUE(rows.accounts == 1 && rows.users == 1 && rows.limits == 1 && rows.tokens == 1);
    }
  }
}

}  // namespace
}  // namespace dravik::systemtest
