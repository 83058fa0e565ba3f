// The metric store against real PostgreSQL: the metadata read and the units update.
#include <algorithm>

#include "fixture.h"
#include "metric/db/metric_db.h"

namespace dravik::metric::testing_metric {
namespace {

using StoreTest = MetricTest;

// Turns each row into one line of text, so a failed comparison shows whole rows. The rows are
// taken by value and leave the caller's list alone.
std::vector<std::string> rowsText(std::vector<db::Metadata> rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // A missing optional prints as "-", but an empty text prints as nothing. Check 10 has no
    // target, which is why its expected line has two spaces before "ping".
    out.push_back(fmt::format("{} {} {} {} {} {} {} {} {} {} {}", r.CheckUUID.substr(34), r.CheckID, r.CheckBundleID,
                              r.CheckActive, r.CheckTarget, r.CheckModule, r.DisplayName, r.BrokerName,
                              r.MetricName.value_or("-"), r.MetricActive ? fmt::format("{}", *r.MetricActive) : "-",
                              r.MetricUnits.value_or("-")));
  }
  // Sorting makes the comparison independent of the order in which the database returns the rows.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StoreTest, MetadataOfTheAccountsChecks) {
  auto store = db::NewMetricDB(conn_);
  ASSERT_NE(store, nullptr);
  // Without a connection there is no store, so callers have to test the pointer.
  EXPECT_EQ(db::NewMetricDB(nullptr), nullptr);

  // The text that is no UUID and the unknown name "x" match nothing and must not make the read
  // fail.
  auto rows = store->GetMetadata(Caller(1), nullptr, {kU9, kU10, kU20, "not-a-uuid"}, {"cpu", "mem", "disk", "x"});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // mem is inactive without units; check 20 is another account's.
  EXPECT_EQ(rowsText(*rows), (std::vector<std::string>{
                                 "09 9 10 true t9 http Bundle A grp-a cpu true %",
                                 "09 9 10 true t9 http Bundle A grp-a disk false B",
                                 "10 10 10 false  ping Bundle A grp-a cpu true -",
                             }));

  // Metric columns are optional, as in a left join: with no names each check still gives one row,
  // with "-" for name, state and units.
  auto noNames = store->GetMetadata(Caller(1), nullptr, {kU9, kU10}, {});
  ASSERT_TRUE(noNames.has_value());
  EXPECT_EQ(rowsText(*noNames), (std::vector<std::string>{"09 9 10 true t9 http Bundle A grp-a - - -",
                                                          "10 10 10 false  ping Bundle A grp-a - - -"}));
  // A name without a usable row behaves the same. Check 9 keeps its facts, which the service needs
  // for such metrics.
  auto onlyMem = store->GetMetadata(Caller(1), nullptr, {kU9}, {"mem"});
  ASSERT_TRUE(onlyMem.has_value());
  EXPECT_EQ(rowsText(*onlyMem), (std::vector<std::string>{"09 9 10 true t9 http Bundle A grp-a - - -"}));

  // With no checks to read, the result is an empty list and no error, even though a name is given.
  auto none = store->GetMetadata(Caller(1), nullptr, {}, {"cpu"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The account comes from the context and limits the read, so a context without one is refused
  // with 403 rather than reading across accounts.
  auto noAccount = store->GetMetadata(request::Context(), nullptr, {kU9}, {"cpu"});
  ASSERT_FALSE(noAccount.has_value());
  EXPECT_EQ(noAccount.error().Msg, "unable to get account id from context");
  EXPECT_EQ(noAccount.error().Status, 403);
}

TEST_F(StoreTest, SaveMetricWritesOnlyChangedUnits) {
  auto store = db::NewMetricDB(conn_);
  const auto ctx = Caller(1);
  // Same units, empty units and no units write nothing and give the stored row.
  for (const std::optional<std::string>& units : {std::optional<std::string>("%"), std::optional<std::string>(""),
                                                  std::optional<std::string>()}) {
    // The check is named by its id alone; the returned row must supply the UUID.
    auto same = store->SaveMetric(ctx, nullptr, db::Metric{.MetricName = "cpu", .CheckID = 9, .Units = units});
    ASSERT_TRUE(same.has_value()) << same.error().Text();
    EXPECT_EQ(same->Units, std::optional<std::string>("%"));
    EXPECT_EQ(same->CheckUUID, kU9);
  }
  // The three calls above count as no write at all, not as writes of an equal value.
  EXPECT_EQ(UnitsWrites(), "0");

  auto byID = store->SaveMetric(ctx, nullptr, db::Metric{.MetricName = "cpu", .CheckID = 9, .Units = "ms"});
  ASSERT_TRUE(byID.has_value()) << byID.error().Text();
  EXPECT_EQ(byID->Units, std::optional<std::string>("ms"));
  EXPECT_EQ(byID->AccountID, 1);
  // The histogram column comes back as text, not as a bool.
  EXPECT_EQ(byID->Histogram, "false");
  // The UUID wins over the id.
  auto byUUID = store->SaveMetric(ctx, nullptr, db::Metric{.CheckUUID = kU10, .MetricName = "cpu", .CheckID = 9,
                                                           .Units = "s"});
  ASSERT_TRUE(byUUID.has_value()) << byUUID.error().Text();
  // The second update gave id 9 as well as the UUID of check 10. Check 9 still has "ms" from the
  // first update, so the id was ignored.
  EXPECT_EQ(Units(kU9, "cpu"), "ms");
  EXPECT_EQ(Units(kU10, "cpu"), "s");
  EXPECT_EQ(UnitsWrites(), "2");

  // Another account's check, a malformed UUID and an unknown metric share one message, so the
  // caller cannot tell whether the check exists elsewhere. A missing name or a missing check gets
  // its own message.
  const std::vector<std::pair<db::Metric, std::string>> refused{
      {db::Metric{.CheckUUID = kU20, .MetricName = "cpu", .Units = "x"}, "unable to save metric, not found"},
      {db::Metric{.MetricName = "cpu", .CheckID = 20, .Units = "x"}, "unable to save metric, not found"},
      {db::Metric{.CheckUUID = "nope", .MetricName = "cpu", .Units = "x"}, "unable to save metric, not found"},
      {db::Metric{.MetricName = "nope", .CheckID = 9, .Units = "x"}, "unable to save metric, not found"},
      {db::Metric{.CheckID = 9, .Units = "x"}, "no metric name contained in metric data"},
      {db::Metric{.MetricName = "cpu", .Units = "x"}, "no check ID contained in metric data"},
  };
  for (const auto& [m, message] : refused) {
    auto bad = store->SaveMetric(ctx, nullptr, m);
    ASSERT_FALSE(bad.has_value()) << message;
    EXPECT_EQ(bad.error().Msg, message);
  }
  EXPECT_EQ(Units(kU20, "cpu"), "ms");
  // The count is unchanged since the two good updates, so no refused one reached the units.
  EXPECT_EQ(UnitsWrites(), "2");
}

}  // namespace
}  // namespace dravik::metric::testing_metric
