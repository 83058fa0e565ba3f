// The handle's client spans, error counters and latency histograms.
#include <map>

#include "../tracer/recording.h"
#include "sqldb/pipeline.h"
#include "sqldb/sql_conn.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "support.h"

namespace dravik::sqldb {
namespace {

using testing_pg::PGTest;

// Gives each test a second handle, traced_, built with a telemetry object whose spans land in an
// in-memory recorder. The tests run statements on traced_ and then look at three places: the
// recorder for spans, and the Stats store for the errors counters and the latency histograms.
class Telemetry : public PGTest {
 protected:
  void SetUp() override {
    PGTest::SetUp();
    recorder_ = std::make_shared<tracer::testing::InMemoryRecorder>();
    // The same recorder goes to the tracer and to the telemetry object, so the spans of this
    // handle can be read back through recorder_.
    tel_ = std::make_shared<stats::Telemetry>("h1", std::make_shared<stats::Stats>(), tracer::New(recorder_), recorder_,
                                              nullptr);
    traced_ = NewSQLConn("traced", nullptr, tel_);
    ASSERT_TRUE(traced_->Connect());
  }
  void TearDown() override {
    // The traced handle is let go before the base class tears down, so the fixture no longer holds
    // it while the base finishes. The recorder is tested for null because TearDown also runs when
    // SetUp was left early.
    traced_.reset();
    if (recorder_) recorder_->Clear();
    PGTest::TearDown();
  }

  // Rebuilds the full metric name through Metric() and reads it from the store. A name that was
  // never written and a value that is no counter both give 0, so an expected 0 means "no error
  // counted", not "the counter exists".
  std::uint64_t counter(std::string_view metric, std::string_view operation) const {
    auto value = tel_->Stats->Get(tel_->Metric(request::Context(), metric, "sql", operation, ""));
    if (!value) return 0;
    const auto* n = std::get_if<std::uint64_t>(&*value);
    return n == nullptr ? 0 : *n;
  }
  // Tells only that a latency histogram exists for the operation, not how many samples it holds.
  bool histogram(std::string_view operation) const {
    auto value = tel_->Stats->Get(tel_->Metric(request::Context(), "latency", "sql", operation, ""));
    return value && std::holds_alternative<std::shared_ptr<qorvantallhist::Histogram>>(*value);
  }

  std::shared_ptr<tracer::testing::InMemoryRecorder> recorder_;
  std::shared_ptr<stats::Telemetry> tel_;
  std::shared_ptr<SQLConn> traced_;
};

// Runs each kind of operation one after the other under one parent span, then checks spans by
// position, so the order of the calls here fixes the indexes used further down.
TEST_F(Telemetry, StatementsAreTracedCountedAndTimed) {
  auto parent = tel_->Tracer->StartSpan("request");
  auto ctx = tracer::ContextWithSpan(ctx_, parent);
  // Anything recorded before this point would shift those indexes and break the count of seven.
  recorder_->Clear();

  ASSERT_TRUE(traced_->ExecContext(ctx, "SELECT $1::text", "hidden-argument"));
  EXPECT_FALSE(traced_->ExecContext(ctx, "SELECT nonsense FROM nowhere").has_value());
  std::int64_t n = 0;
  ASSERT_TRUE(traced_->QueryRowContext(ctx, "SELECT 1")->Scan(&n));
  // The statement itself is valid but gives no row, so it is Scan that fails. This is the one
  // query_row error counted below.
  EXPECT_FALSE(traced_->QueryRowContext(ctx, "SELECT 1 WHERE false")->Scan(&n).has_value());
  auto rows = traced_->QueryContext(ctx, "SELECT 2");
  ASSERT_TRUE(rows.has_value());
  while ((*rows)->Next()) ASSERT_TRUE((*rows)->Scan(&n));
  // The rows are read and closed before the transaction begins, so one operation is over before
  // the next starts and the list of names has a fixed order.
  ASSERT_TRUE((*rows)->Close());
  auto tx = traced_->BeginTx(ctx);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->CloseTx(nullptr));
  (void)traced_->Stats();

  auto spans = recorder_->Spans();
  // Two exec, two query_row, one query, one transaction and one stats make seven: a failed
  // statement has its span like any other. This must be an ASSERT, since positions up to 5 are
  // read afterwards.
  ASSERT_EQ(spans.size(), 7u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto raw = recorder_->Raw(i);
    names.push_back(raw.Operation);
    EXPECT_EQ(std::get<tracer::SpanKindValue>(raw.Tags.at("span.kind")), tracer::SpanKindValue::Client);
    EXPECT_EQ(std::get<std::string>(raw.Tags.at("db.type")), "sql");
    EXPECT_EQ(std::get<std::string>(raw.Tags.at("db.instance")), db_->Name());
    EXPECT_EQ(std::get<std::string>(raw.Tags.at("db.user")), "postgres");
    // The bound value is searched for in the text form of each tag, whatever the tag's name or
    // type.
    for (const auto& [key, value] : raw.Tags) {
      EXPECT_EQ(tracer::DefaultText(value).find("hidden-argument"), std::string::npos) << "arguments are never tagged";
    }
    // Stats() is called without a context, so its span has no caller's span to be compared with.
    if (raw.Operation != "stats") {
      EXPECT_EQ(raw.ParentSpanID, parent->Context().SpanID) << raw.Operation;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"exec", "exec", "query_row", "query_row", "query", "transaction", "stats"}));
  EXPECT_EQ(std::get<std::string>(recorder_->Raw(0).Tags.at("db.statement")), "SELECT $1::text");
  // Success is shown by the absence of the error tag, not by a false value.
  EXPECT_FALSE(recorder_->Raw(0).Tags.contains("error"));
  EXPECT_TRUE(std::get<bool>(recorder_->Raw(1).Tags.at("error")));
  // Position 5 is the transaction, which covers no single statement and so carries no statement
  // text.
  EXPECT_FALSE(recorder_->Raw(5).Tags.contains("db.statement"));

  EXPECT_EQ(counter("errors", "exec"), 1u);
  EXPECT_EQ(counter("errors", "query_row"), 1u) << "a row query that found nothing ends its span as failed";
  EXPECT_EQ(counter("errors", "query"), 0u);
  EXPECT_EQ(counter("errors", "transaction"), 0u);
  for (std::string_view op : {"exec", "query", "query_row", "transaction", "stats"}) EXPECT_TRUE(histogram(op)) << op;
}

// Sends the same five statements as one pipeline, first on the handle and then inside a
// transaction. The second statement fails in both rounds, but only in the transaction does that
// failure spread to the statements after it.
TEST_F(Telemetry, PipelinedStatementsAreTracedCountedAndTimedAsAlone) {
  auto parent = tel_->Tracer->StartSpan("request");
  auto ctx = tracer::ContextWithSpan(ctx_, parent);
  for (int inTx = 0; inTx < 2; ++inTx) {
    SCOPED_TRACE(inTx);
    // Only the spans start afresh in each round. The counters run on, so the totals at the end are
    // sums over both rounds.
    recorder_->Clear();
    Pipeline p;
    // Queuing a statement gives back a handle for its result, which is exchanged through TakeExec,
    // TakeRow or TakeRows once RunPipeline has been called.
    auto ok = p.Exec("SELECT $1::text", {std::string("hidden-argument")});
    auto bad = p.Exec("SELECT nonsense FROM nowhere");
    auto one = p.QueryRow("SELECT 1");
    auto none = p.QueryRow("SELECT 1 WHERE false");
    auto two = p.Query("SELECT 2");
    std::unique_ptr<SQLTX> tx;
    if (inTx == 0) {
      traced_->RunPipeline(ctx, p);
    } else {
      auto begun = traced_->BeginTx(ctx);
      ASSERT_TRUE(begun.has_value());
      tx = std::move(*begun);
      tx->RunPipeline(ctx, p);
    }
    ASSERT_TRUE(p.TakeExec(ok));
    EXPECT_FALSE(p.TakeExec(bad).has_value());
    std::int64_t n = 0;
    // PostgreSQL refuses further statements in a transaction after one has failed, so SELECT 1
    // gives its row in round 0 and an error in round 1.
    ASSERT_EQ(p.TakeRow(one)->Scan(&n).has_value(), inTx == 0) << "in the transaction it follows a failure";
    EXPECT_FALSE(p.TakeRow(none)->Scan(&n).has_value());
    auto rows = p.TakeRows(two);
    if (inTx == 0) {
      ASSERT_TRUE(rows.has_value());
      while ((*rows)->Next()) ASSERT_TRUE((*rows)->Scan(&n));
      ASSERT_TRUE((*rows)->Close());
    }
    if (tx) {
      // A commit is asked for, but the transaction has already failed, so closing it has to report
      // an error.
      ASSERT_FALSE(tx->CloseTx(nullptr).has_value());
    }

    // Spans end as results arrive, so a failure may end before the rows read earlier.
    std::map<std::string, std::pair<std::string, bool>> byStatement;  // statement: operation, error
    std::size_t transactions = 0;
    for (std::size_t i = 0; i < recorder_->Spans().size(); ++i) {
      auto raw = recorder_->Raw(i);
      // The transaction span is set aside first: it has no db.statement tag, and at() would throw
      // on the missing key.
      if (raw.Operation == "transaction") {
        ++transactions;
        continue;
      }
      EXPECT_EQ(raw.ParentSpanID, parent->Context().SpanID) << raw.Operation;
      EXPECT_EQ(std::get<std::string>(raw.Tags.at("db.instance")), db_->Name());
      for (const auto& [key, value] : raw.Tags) {
        EXPECT_EQ(tracer::DefaultText(value).find("hidden-argument"), std::string::npos);
      }
      // Keying by statement makes the order in which spans end irrelevant. It works because the
      // five texts differ.
      byStatement[std::get<std::string>(raw.Tags.at("db.statement"))] = {raw.Operation, raw.Tags.contains("error")};
    }
    using Span = std::pair<std::string, bool>;
    std::map<std::string, Span> want{{"SELECT $1::text", Span{"exec", false}},
                                     {"SELECT nonsense FROM nowhere", Span{"exec", true}},
                                     {"SELECT 1", Span{"query_row", inTx == 1}},
                                     {"SELECT 1 WHERE false", Span{"query_row", true}},
                                     {"SELECT 2", Span{"query", inTx == 1}}};
    EXPECT_EQ(byStatement, want);
    // Expects 0 in the first round and 1 in the second: a pipeline run directly on the handle adds
    // no transaction span.
    EXPECT_EQ(transactions, static_cast<std::size_t>(inTx));
  }
  // The nonsense statement fails once per round, giving 2. For query_row, round 0 adds one (no row
  // found) and round 1 adds two (both refused), giving 3. The plain query fails only in the
  // transaction, giving 1.
  EXPECT_EQ(counter("errors", "exec"), 2u);
  EXPECT_EQ(counter("errors", "query_row"), 3u);
  EXPECT_EQ(counter("errors", "query"), 1u);
  for (std::string_view op : {"exec", "query", "query_row"}) EXPECT_TRUE(histogram(op)) << op;
}

TEST_F(Telemetry, TheTransactionSpanRecordsTheCallersOutcome) {
  recorder_->Clear();
  auto tx = traced_->BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto failed = errors::New(errors::ErrInvalidValue, "store failed");
  // Closing with an error rolls back, and that rollback succeeds, so the call returns success
  // although the span is marked as failed.
  ASSERT_TRUE((*tx)->CloseTx(&failed));
  // The second close is refused and must leave no trace: still one span, and an error count of 1
  // rather than 2.
  EXPECT_FALSE((*tx)->CloseTx(&failed).has_value());
  ASSERT_EQ(recorder_->Spans().size(), 1u) << "ended once";
  EXPECT_TRUE(std::get<bool>(recorder_->Raw(0).Tags.at("error")));
  EXPECT_EQ(counter("errors", "transaction"), 1u);
}

}  // namespace
}  // namespace dravik::sqldb
