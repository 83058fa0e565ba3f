// Failures of the connection and of the request: killed backends, reconnects and retries, and
// statements cut short by their request's deadline or cancellation.
#include <atomic>
#include <future>
#include <thread>

#include "sqldb/sql_conn.h"
#include "support.h"

namespace dravik::sqldb {
namespace {

using testing_pg::PGTest;
using namespace std::chrono_literals;

using Resilience = PGTest;

TEST_F(Resilience, AnIdleConnectionWhoseBackendDiedIsReplaced) {
  std::int64_t n = 0;
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT 1")->Scan(&n));
  terminateAll();
  // QueryRowContext never retries: the dead idle connection must not be handed out at all.
  auto st = conn_->QueryRowContext(ctx_, "SELECT $1::int8", 7)->Scan(&n);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(n, 7);
}

// The statements sleep a whole second: on a loaded machine the killer's own query can take longer
// than a short sleep, and would then never see the statement running.
TEST_F(Resilience, AReadWhoseBackendIsKilledRunsAgainAfterReconnect) {
  auto killer = std::async(std::launch::async, [&] { return terminateRunning("SELECT pg_sleep(1)"); });
  auto rows = conn_->QueryContext(ctx_, "SELECT pg_sleep(1)::text, $1::int8", 42);
  ASSERT_TRUE(killer.get()) << "the statement was never seen running";
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::string slept;
  std::int64_t answer = 0;
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(&slept, &answer));
  EXPECT_EQ(answer, 42);
  // The handle keeps working on its reopened pool.
  ASSERT_TRUE(conn_->Test());
}

TEST_F(Resilience, AWriteWhoseBackendIsKilledIsNotRunAgain) {
  ASSERT_TRUE(conn_->ExecContext(ctx_, "CREATE TABLE counter (n int8); INSERT INTO counter VALUES (0)"));
  auto killer = std::async(std::launch::async, [&] { return terminateRunning("UPDATE counter"); });
  auto res = conn_->ExecContext(ctx_, "UPDATE counter SET n = n + $1 WHERE (SELECT true FROM pg_sleep(1))", 1);
  ASSERT_TRUE(killer.get());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(IsNetworkError(res.error())) << res.error().Text();
  EXPECT_EQ(count("SELECT n FROM counter"), 0) << "the killed update was rolled back and not repeated";
  ASSERT_TRUE(conn_->ExecContext(ctx_, "UPDATE counter SET n = n + $1", 1));
  EXPECT_EQ(count("SELECT n FROM counter"), 1);
}

TEST_F(Resilience, ConcurrentReadsKilledTogetherAllSucceed) {
  constexpr int kReaders = 4;
  std::vector<std::future<errors::Status>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::async(std::launch::async, [&, i]() -> errors::Status {
      auto rows = conn_->QueryContext(ctx_, "SELECT pg_sleep(0.4)::text, $1::int8", i);
      if (!rows) return std::unexpected(rows.error());
      std::string slept;
      std::int64_t back = -1;
      if (!(*rows)->Next()) return std::unexpected(errors::New(errors::ErrDatabase, "no row"));
      if (auto st = (*rows)->Scan(&slept, &back); !st) return st;
      if (back != i) return std::unexpected(errors::New(errors::ErrDatabase, "wrong row"));
      return {};
    }));
  }
  // Wait until all four run, then end them all at once.
  for (int i = 0; i < 200 && count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                   "state = 'active' AND query LIKE 'SELECT pg_sleep(0.4)%'") < kReaders;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  terminateAll();
  for (auto& r : readers) {
    auto st = r.get();
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
}

// A statement that ignored the deadline would run its whole 30 s: the bound sits far from that and
// from the deadline with the cancel's round trip and grace, however slow the machine.
TEST_F(Resilience, TheRequestDeadlineCancelsTheStatementAtTheServer) {
  auto [ctx, stop] = ctx_.WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  auto res = conn_->ExecContext(ctx, "SELECT pg_sleep($1)", 30);
  auto took = std::chrono::steady_clock::now() - start;
  stop();
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(errors::ErrContextTimeout)) << res.error().Text();
  EXPECT_EQ(count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
                  "AND query LIKE 'SELECT pg_sleep%'"),
            0)
      << "the server no longer runs it";
  std::int64_t n = 0;
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT 5")->Scan(&n));
  EXPECT_EQ(n, 5);
}

TEST_F(Resilience, CancellingTheRequestStopsTheStatement) {
  auto [ctx, cancel] = ctx_.WithCancel();
  auto canceller = std::async(std::launch::async, [&, cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto rows = conn_->QueryContext(ctx, "SELECT pg_sleep(30)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a statement not cancelled runs its 30 s";
  canceller.get();
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().Is(errors::ErrContextCanceled)) << rows.error().Text();

  // A context that is already over runs nothing.
  auto again = conn_->ExecContext(ctx, "CREATE TABLE never (a int)");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename = 'never'"), 0);
}

TEST_F(Resilience, WaitingForAConnectionEndsWithTheDeadline) {
  config::SetInteger(config::keys::DBMaxConns, 1);
  auto handle = NewSQLConn("one", nullptr, nullptr);
  ASSERT_TRUE(handle->Connect());
  auto tx = handle->BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto [ctx, stop] = ctx_.WithTimeout(150ms);
  std::int64_t n = 0;
  auto st = handle->QueryRowContext(ctx, "SELECT 1")->Scan(&n);
  stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(errors::ErrContextTimeout)) << st.error().Text();
  EXPECT_EQ(handle->Stats().WaitCount, 1);
  ASSERT_TRUE((*tx)->CloseTx(nullptr));
  ASSERT_TRUE(handle->QueryRowContext(ctx_, "SELECT 1")->Scan(&n));
}

TEST_F(Resilience, ReopeningThePoolLetsOpenTransactionsFinish) {
  ASSERT_TRUE(conn_->ExecContext(ctx_, "CREATE TABLE kept (n int8)"));
  auto tx = conn_->BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO kept VALUES ($1)", 1));
  ASSERT_TRUE(conn_->Reconnect(ctx_));
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO kept VALUES ($1)", 2)) << "the old pool's connection stays with it";
  ASSERT_TRUE((*tx)->CloseTx(nullptr));
  EXPECT_EQ(count("SELECT count(*) FROM kept"), 2);
  EXPECT_EQ(conn_->Stats().InUse, 0);
  EXPECT_LE(conn_->Stats().OpenConnections, 4);
}

TEST_F(Resilience, ReconnectAndTheMonitorReopenThePool) {
  ASSERT_TRUE(conn_->Reconnect(ctx_));
  std::int64_t n = 0;
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT 1")->Scan(&n));

  config::Set(config::keys::DBMonitor, "50ms");
  conn_->Monitor(ctx_);
  terminateAll();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT 2")->Scan(&n));
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(conn_->Close()) << "closing stops the monitor";
}

}  // namespace
}  // namespace dravik::sqldb
