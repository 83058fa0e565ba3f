// The handle against a real PostgreSQL: connecting, values both ways, errors, and the pool under
// concurrent use.
#include <atomic>
#include <thread>

#include "sqldb/sql_conn.h"
#include "support.h"

namespace dravik::sqldb {
namespace {

using testing_pg::PGTest;
using namespace std::chrono_literals;

using Handle = PGTest;

TEST_F(Handle, ArraysTravelBothWays) {
  ASSERT_TRUE(conn_->ExecContext(ctx_, "CREATE TABLE arr (id int8 PRIMARY KEY, tags text[], nums int8[])"));
  const std::vector<std::string> tags = {"", "a,b", "{x}", "q\"t", "b\\s", "NULL", " blank ", "ünï", "it's"};
  const std::vector<std::int64_t> nums = {-1, 0, 9223372036854775807};
  auto inserted = conn_->ExecContext(ctx_, "INSERT INTO arr VALUES ($1, $2, $3)", 1, tags, nums);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
  EXPECT_EQ(inserted->RowsAffected().value(), 1);

  std::vector<std::string> gotTags;
  std::vector<std::int64_t> gotNums;
  auto st = conn_->QueryRowContext(ctx_, "SELECT tags, nums FROM arr WHERE id = $1", 1)->Scan(&gotTags, &gotNums);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(gotTags, tags);
  EXPECT_EQ(gotNums, nums);

  // Each element arrived as one element: the server sees the same values.
  EXPECT_EQ(count("SELECT array_length(tags, 1) FROM arr"), static_cast<std::int64_t>(tags.size()));
  EXPECT_EQ(count("SELECT count(*) FROM arr WHERE 'NULL' = ANY(tags) AND 'it''s' = ANY(tags)"), 1);
  std::int64_t found = 0;
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT count(*) FROM arr WHERE $1 = ANY(tags)", "q\"t")->Scan(&found));
  EXPECT_EQ(found, 1);

  std::vector<std::optional<std::string>> withNull;
  std::vector<std::int32_t> empty = {9};
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT ARRAY['a', NULL, 'c'], '{}'::int4[]")->Scan(&withNull, &empty));
  EXPECT_EQ(withNull, (std::vector<std::optional<std::string>>{"a", std::nullopt, "c"}));
  EXPECT_TRUE(empty.empty());
}

TEST_F(Handle, ScalarsNullsAndTimes) {
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double d = 0;
  bool b = false;
  std::string text;
  std::optional<std::string> none = "x";
  request::FieldTime epoch;
  request::FieldInt64 nullable;
  std::string zoneText;
  auto st = conn_->QueryRowContext(ctx_,
                                   "SELECT $1::int4, $2::int8, $3::float8, $4::bool, $5::text, NULL::text, "
                                   "to_timestamp(0), NULL::int8, to_timestamp(0)::text",
                                   -5, std::int64_t{1} << 40, 0.1, true, std::string("tab\there"))
                ->Scan(&i32, &i64, &d, &b, &text, &none, &epoch, &nullable, &zoneText);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(i64, std::int64_t{1} << 40);
  EXPECT_EQ(d, 0.1);
  EXPECT_TRUE(b);
  EXPECT_EQ(text, "tab\there");
  EXPECT_FALSE(none);
  EXPECT_TRUE(epoch.Valid);
  EXPECT_EQ(epoch.Value, 0);
  EXPECT_TRUE(nullable.Set);
  EXPECT_FALSE(nullable.Valid);
  EXPECT_EQ(zoneText, "1970-01-01 00:00:00+00") << "sessions run with DateStyle ISO in UTC";

  bool same = false;
  auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1714564800500000));
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT $1::timestamptz = to_timestamp(1714564800.5)", at)->Scan(&same));
  EXPECT_TRUE(same);
}

TEST_F(Handle, ScanMismatchAndNoRowsAreClearErrors) {
  std::int64_t n = 0;
  auto st = conn_->QueryRowContext(ctx_, "SELECT 'abc'::text AS label")->Scan(&n);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(errors::ErrDatabase));
  EXPECT_TRUE(errors::ErrorHas(&st.error(), "unable to scan column 0 \\\"label\\\"")) << st.error().Text();
  EXPECT_TRUE(errors::ErrorHas(&st.error(), "unable to scan value of type text into int64")) << st.error().Text();

  st = conn_->QueryRowContext(ctx_, "SELECT 1, 2")->Scan(&n);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::ErrorHas(&st.error(), "expected 2 destinations in Scan, not 1"));

  st = conn_->QueryRowContext(ctx_, "SELECT 1 WHERE $1", false)->Scan(&n);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoRows(st.error()));

  auto rows = conn_->QueryContext(ctx_, "SELECT generate_series(1, $1)", 3);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::int64_t> seen;
  while ((*rows)->Next()) {
    ASSERT_TRUE((*rows)->Scan(&n));
    seen.push_back(n);
  }
  EXPECT_TRUE((*rows)->Err());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE((*rows)->Scan(&n).has_value()) << "no current row after the last";
}

TEST_F(Handle, ServerErrorsKeepTheirStateAndArgumentsStayOutOfTheText) {
  ASSERT_TRUE(conn_->ExecContext(ctx_, "CREATE TABLE u (id int8 PRIMARY KEY, name text)"));
  ASSERT_TRUE(conn_->ExecContext(ctx_, "INSERT INTO u VALUES ($1, $2)", 1, "a"));
  auto dup = conn_->ExecContext(ctx_, "INSERT INTO u VALUES ($1, $2)", 1, "secret-value");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(SQLState(dup.error()), "23505");
  EXPECT_FALSE(errors::ErrorHas(&dup.error(), "secret-value")) << dup.error().Text();

  // A value that looks like SQL is only a value.
  const std::string hostile = "x'); DROP TABLE u; --";
  ASSERT_TRUE(conn_->ExecContext(ctx_, "INSERT INTO u VALUES ($1, $2)", 2, hostile));
  std::string back;
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT name FROM u WHERE id = $1", 2)->Scan(&back));
  EXPECT_EQ(back, hostile);

  auto nul = conn_->ExecContext(ctx_, "INSERT INTO u VALUES ($1, $2)", 3, std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value()) << "a NUL would cut the text short";
  EXPECT_EQ(count("SELECT count(*) FROM u"), 2);

  // Several statements without arguments run together; a changed table does not break the
  // statements prepared before the change.
  std::string name;
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT name FROM u WHERE id = $1", 1)->Scan(&name));
  auto altered = conn_->ExecContext(ctx_, "ALTER TABLE u ALTER COLUMN name TYPE varchar(200); SELECT 1");
  ASSERT_TRUE(altered.has_value()) << altered.error().Text();
  ASSERT_TRUE(conn_->QueryRowContext(ctx_, "SELECT name FROM u WHERE id = $1", 1)->Scan(&name));
  EXPECT_EQ(name, "a");
}

TEST_F(Handle, PoolUnderConcurrentUse) {
  ASSERT_TRUE(conn_->ExecContext(ctx_, "CREATE TABLE hits (worker int8, i int8)"));
  constexpr int kWorkers = 16, kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        std::int64_t doubled = 0;
        auto st = conn_->QueryRowContext(ctx_, "SELECT $1::int8 * 2", w * 1000 + i)->Scan(&doubled);
        if (!st || doubled != 2 * (w * 1000 + i)) ++failures;
        if (!conn_->ExecContext(ctx_, "INSERT INTO hits VALUES ($1, $2)", w, i)) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT count(DISTINCT (worker, i)) FROM hits"), kWorkers * kRounds);
  auto stats = conn_->Stats();
  EXPECT_EQ(stats.MaxOpenConnections, 4);
  EXPECT_LE(stats.OpenConnections, 4);
  EXPECT_GE(stats.OpenConnections, 1);
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_GT(stats.WaitCount, 0) << "sixteen callers share four connections";
  EXPECT_LE(count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"), 5);
}

TEST_F(Handle, WithoutAPoolEverythingSaysSo) {
  ASSERT_TRUE(conn_->Close());
  constexpr std::string_view kNotStarted = "database connection pool is not started";
  auto exec = conn_->ExecContext(ctx_, "SELECT 1");
  auto query = conn_->QueryContext(ctx_, "SELECT 1");
  std::int64_t n = 0;
  auto row = conn_->QueryRowContext(ctx_, "SELECT 1")->Scan(&n);
  auto tx = conn_->BeginTx(ctx_);
  auto ping = conn_->PingContext(ctx_);
  auto test = conn_->Test();
  for (const errors::Error* e : {&exec.error(), &query.error(), &row.error(), &tx.error(), &ping.error(), &test.error()}) {
    EXPECT_TRUE(e->Is(errors::ErrDatabase));
    EXPECT_EQ(e->Msg, kNotStarted);
  }
  EXPECT_TRUE(conn_->Reconnect(ctx_)) << "nothing to reconnect";
  EXPECT_EQ(conn_->Stats().MaxOpenConnections, 0);
}

TEST_F(Handle, ConnectChecksTheDatabaseAndNeverShowsThePassword) {
  struct Case {
    std::string url;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      // Nothing listens on port 1: the first connection fails at Connect.
      {"postgres://zed:pw-Secret9@127.0.0.1:1/acct?sslmode=disable&binary_parameters=yes&connect_timeout=2",
       "unable to connect to database for service test"},
      {"postgres://zed:pw-Secret9@127.0.0.1:5432/acct?password=pw-Secret9&bogus_option=1",
       "unable to open database for service test"},
  };
  for (const auto& c : cases) {
    config::Set(config::keys::DBConn, c.url);
    auto handle = NewSQLConn("test", log_, nullptr);
    auto st = handle->Connect();
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_TRUE(st.error().Is(errors::ErrDatabase)) << st.error().Text();
    EXPECT_EQ(st.error().Msg, c.message);
    EXPECT_FALSE(errors::ErrorHas(&st.error(), "pw-Secret9")) << st.error().Text();
    EXPECT_EQ(handle->Test().error().Msg, "database connection pool is not started") << "a failed Connect keeps no pool";
  }
  for (const auto& line : log_->Lines()) {
    EXPECT_EQ(line.message.find("pw-Secret9"), std::string::npos) << line.message;
    EXPECT_EQ(line.error.find("pw-Secret9"), std::string::npos) << line.error;
  }
}

TEST_F(Handle, PoolSizeSettingAndNames) {
  struct Case {
    std::int64_t configured;
    std::int64_t used;
    bool warned;
  };
  for (const auto& c : std::vector<Case>{{0, 20, false}, {-5, 20, false}, {40, 40, false}, {41, 40, true}}) {
    auto log = std::make_shared<testing_pg::CaptureLog>();
    config::SetInteger(config::keys::DBMaxConns, c.configured);
    auto handle = NewSQLConn("sized", log, nullptr);
    ASSERT_TRUE(handle->Connect());
    EXPECT_EQ(handle->Stats().MaxOpenConnections, c.used) << c.configured;
    auto lines = log->Lines();
    bool warned = !lines.empty() &&
                  lines.front().message == "unable to configure 41 max db connections, the limit is 40 connections";
    EXPECT_EQ(warned, c.warned) << c.configured;
  }
  EXPECT_EQ(conn_->User(), "postgres");
  EXPECT_EQ(conn_->Inst(), db_->Name());
}

}  // namespace
}  // namespace dravik::sqldb
