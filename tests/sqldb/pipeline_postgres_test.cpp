// Statements sent together: results in order, each statement's own outcome, in and outside a
// transaction, the request's deadline, a killed backend, and the connection that goes back.
#include <future>

#include "sqldb/pipeline.h"
#include "sqldb/sql_conn.h"
#include "support.h"

namespace dravik::sqldb {
namespace {

using testing_pg::PGTest;
using namespace std::chrono_literals;

class Pipelines : public PGTest {
 protected:
  void SetUp() override {
    PGTest::SetUp();
    ASSERT_TRUE(conn_->ExecContext(ctx_, "CREATE TABLE notes (id int8 PRIMARY KEY, body text)"));
  }
  std::int64_t notes() const { return count("SELECT count(*) FROM notes"); }
  std::int64_t openConnections() const { return conn_->Stats().OpenConnections; }
};

TEST_F(Pipelines, EachStatementKeepsItsOwnOutcomeOutsideATransaction) {
  // Twice: the first run prepares the texts inside the pipeline, the second uses them prepared.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t base = round * 10;
    const std::int64_t open = openConnections();
    Pipeline p;
    auto first = p.Exec("INSERT INTO notes VALUES ($1, $2)", {base + 1, std::string("one")});
    auto divide = p.QueryRow("SELECT 1 / $1::int8", {std::int64_t{0}});
    auto listed = p.Query("SELECT id, body FROM notes WHERE id > $1 ORDER BY id", {base});
    auto duplicate = p.Exec("INSERT INTO notes VALUES ($1, $2)", {base + 1, std::string("again")});
    auto nul = p.Exec("INSERT INTO notes VALUES ($1, $2)", {base + 3, std::string("a\0b", 3)});
    auto second = p.Exec("INSERT INTO notes VALUES ($1, $2)", {base + 2, std::string("two")});
    auto plain = p.QueryRow("SELECT count(*) FROM notes");
    auto missing = p.QueryRow("SELECT body FROM notes WHERE id = $1", {std::int64_t{-1}});
    conn_->RunPipeline(ctx_, p);

    auto inserted = p.TakeExec(first);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
    EXPECT_EQ(inserted->RowsAffected().value_or(0), 1);
    std::int64_t n = 0;
    auto divided = p.TakeRow(divide)->Scan(&n);
    ASSERT_FALSE(divided.has_value());
    EXPECT_EQ(SQLState(divided.error()), "22012");

    // The read after the failed one still ran, and saw the insert before it.
    auto rows = p.TakeRows(listed);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    std::vector<std::int64_t> ids;
    while ((*rows)->Next()) {
      std::int64_t id = 0;
      std::string body;
      ASSERT_TRUE((*rows)->Scan(&id, &body));
      ids.push_back(id);
    }
    EXPECT_EQ(ids, std::vector<std::int64_t>{base + 1});

    auto dup = p.TakeExec(duplicate);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(SQLState(dup.error()), "23505");
    auto refused = p.TakeExec(nul);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(errors::ErrorHas(&refused.error(), "NUL character")) << refused.error().Text();
    ASSERT_TRUE(p.TakeExec(second).has_value()) << "a failed write does not undo or stop the ones beside it";
    ASSERT_TRUE(p.TakeRow(plain)->Scan(&n));
    EXPECT_EQ(n, base / 5 + 2);
    std::string body;
    auto none = p.TakeRow(missing)->Scan(&body);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(IsNoRows(none.error()));
    EXPECT_FALSE(p.TakeExec(first).has_value()) << "a result is taken once";

    EXPECT_EQ(notes(), base / 5 + 2);
    EXPECT_EQ(conn_->Stats().InUse, 0);
    EXPECT_EQ(openConnections(), open) << "the connection went back fit, not dropped";
    ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT $1::int8", 7)->Scan(&n));
    EXPECT_EQ(n, 7);
  }
}

TEST_F(Pipelines, InsideATransactionAFailureAbortsWhatFollowsAsItWouldAlone) {
  {
    auto tx = conn_->BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    Pipeline p;
    auto insert = p.Exec("INSERT INTO notes VALUES ($1, $2)", {std::int64_t{1}, std::string("one")});
    auto seen = p.QueryRow("SELECT count(*) FROM notes");
    (*tx)->RunPipeline(ctx_, p);
    ASSERT_TRUE(p.TakeExec(insert).has_value());
    std::int64_t n = 0;
    ASSERT_TRUE(p.TakeRow(seen)->Scan(&n));
    EXPECT_EQ(n, 1) << "the transaction sees its own insert";
    EXPECT_EQ(notes(), 0);
    ASSERT_TRUE((*tx)->CloseTx(nullptr));
    EXPECT_EQ(notes(), 1);
  }
  {
    auto tx = conn_->BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    Pipeline p;
    auto insert = p.Exec("INSERT INTO notes VALUES ($1, $2)", {std::int64_t{2}, std::string("two")});
    auto duplicate = p.Exec("INSERT INTO notes VALUES ($1, $2)", {std::int64_t{1}, std::string("dup")});
    auto after = p.Query("SELECT id FROM notes");
    auto fresh = p.QueryRow("SELECT $1::text || 'x'", {std::string("never prepared")});
    (*tx)->RunPipeline(ctx_, p);
    ASSERT_TRUE(p.TakeExec(insert).has_value());
    EXPECT_EQ(SQLState(p.TakeExec(duplicate).error()), "23505");
    auto rows = p.TakeRows(after);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(SQLState(rows.error()), "25P02") << rows.error().Text();
    std::string text;
    auto row = p.TakeRow(fresh)->Scan(&text);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(SQLState(row.error()), "25P02") << row.error().Text();
    EXPECT_FALSE((*tx)->CloseTx(nullptr).has_value()) << "the failed transaction does not report a commit";
    EXPECT_EQ(notes(), 1);
  }
  // The statement whose preparation was refused is prepared again on later use.
  std::string text;
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT $1::text || 'x'", "ok")->Scan(&text));
  EXPECT_EQ(text, "okx");
  EXPECT_EQ(conn_->Stats().InUse, 0);
}

TEST_F(Pipelines, TheDeadlineCancelsAtTheServerAndTheConnectionStaysFit) {
  const std::int64_t open = openConnections();
  auto [ctx, stop] = ctx_.WithTimeout(200ms);
  Pipeline p;
  auto before = p.QueryRow("SELECT $1::int8", {std::int64_t{1}});
  auto slow = p.Exec("SELECT pg_sleep($1)", {std::int64_t{30}});
  auto after = p.Query("SELECT 2");
  auto start = std::chrono::steady_clock::now();
  conn_->RunPipeline(ctx, p);
  auto took = std::chrono::steady_clock::now() - start;
  stop();
  EXPECT_LT(took, 10s) << "a pipeline that ignored the deadline waits for the statement's 30 s";
  std::int64_t n = 0;
  ASSERT_TRUE(p.TakeRow(before)->Scan(&n)) << "what finished before the deadline keeps its result";
  auto slept = p.TakeExec(slow);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(errors::ErrContextTimeout)) << slept.error().Text();
  auto rows = p.TakeRows(after);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().Is(errors::ErrContextTimeout)) << rows.error().Text();
  EXPECT_EQ(count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
                  "AND query LIKE 'SELECT pg_sleep%'"),
            0);
  EXPECT_EQ(openConnections(), open);
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT 5")->Scan(&n));
  EXPECT_EQ(n, 5);

  // A context already over sends nothing.
  Pipeline late;
  auto never = late.Exec("CREATE TABLE never (a int)");
  conn_->RunPipeline(ctx, late);
  EXPECT_FALSE(late.TakeExec(never).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename = 'never'"), 0);
}

TEST_F(Pipelines, AfterAKilledBackendTheReadsRunAgainButTheWriteDoesNot) {
  ASSERT_TRUE(conn_->ExecContext(ctx_, "CREATE TABLE counter (n int8); INSERT INTO counter VALUES (0)"));
  auto killer = std::async(std::launch::async, [&] { return terminateRunning("SELECT pg_sleep(1)"); });
  Pipeline p;
  auto read = p.Query("SELECT pg_sleep(1)::text, $1::int8", {std::int64_t{42}});
  auto write = p.Exec("UPDATE counter SET n = n + $1", {std::int64_t{1}});
  auto row = p.QueryRow("SELECT $1::int8", {std::int64_t{3}});
  conn_->RunPipeline(ctx_, p);
  ASSERT_TRUE(killer.get()) << "the statement was never seen running";
  auto rows = p.TakeRows(read);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_TRUE((*rows)->Next());
  std::string slept;
  std::int64_t answer = 0;
  ASSERT_TRUE((*rows)->Scan(&slept, &answer));
  EXPECT_EQ(answer, 42);
  auto updated = p.TakeExec(write);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(IsNetworkError(updated.error())) << updated.error().Text();
  auto single = p.TakeRow(row)->Scan(&answer);
  ASSERT_FALSE(single.has_value()) << "a single-row query is never run again, as alone";
  EXPECT_TRUE(IsNetworkError(single.error()));
  EXPECT_EQ(count("SELECT n FROM counter"), 0);
  ASSERT_TRUE(conn_->Test());
}

}  // namespace
}  // namespace dravik::sqldb
