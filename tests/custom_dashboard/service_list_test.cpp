// The dashboards list reads its widgets and metric queries in the page's round trip: every page
// answers what reading each dashboard alone answers, whatever the configurations hold, falling
// back to the statements by UUID where the round trip's reads do not cover the page, and each
// failing statement answers as it does alone.
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace dravik::custom_dashboard {
namespace {

using namespace testing_cd;

// The store, counting the statements the service reads by UUID and letting a test change what
// the page's round trip brought.
class CountingStore final : public DB {
 public:
  // Shares ownership of the wrapped store. Apart from the two counted reads and the page read, the
  // overrides pass their arguments straight on, so the service works on the real database.
  explicit CountingStore(std::shared_ptr<DB> inner) : inner_(std::move(inner)) {}

  // Plain counters that are never reset here: a test sets them to zero before the list call it
  // wants to measure. Only the reads for several dashboards or several queries at once are
  // counted.
  int widgetReads = 0;
  int queryReads = 0;
  // Runs on the finished page read before the service sees it, so a test can play a gap or a
  // failure that the database did not produce. Empty means no change.
  std::function<void(DashboardsPageRead&)> alter;

  // The statements have already run when alter is called, so a change touches only what the
  // service is told, never the stored rows.
  DashboardsPageRead GetCustomDashboardsPage(const request::Context& ctx, sqldb::SQLTX* tx,
                                             const std::optional<sqldb::QueryRequest>& req) override {
    auto read = inner_->GetCustomDashboardsPage(ctx, tx, req);
    if (alter) alter(read);
    return read;
  }
  // The read the service falls back to when the page's own widgets do not cover it. The reading
  // for a single dashboard, GetWidgetsByCustomDashboard, is a different method and is not counted.
  errors::Result<std::vector<db::Widget>> GetWidgetsByCustomDashboards(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       std::vector<std::string> uuids) override {
    ++widgetReads;
    return inner_->GetWidgetsByCustomDashboards(ctx, tx, std::move(uuids));
  }
  // One call may ask for many UUIDs and still counts as one, so the counter tells statements and
  // not queries.
  errors::Result<std::vector<db::MetricQuery>> GetMetricQueriesByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                      std::vector<std::string> uuids) override {
    ++queryReads;
    return inner_->GetMetricQueriesByUUID(ctx, tx, std::move(uuids));
  }

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override {
    return inner_->BeginTx(ctx, options);
  }
  errors::Result<std::int64_t> DeleteCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view uuid,
                                                     const std::vector<std::string>& queries) override {
    return inner_->DeleteCustomDashboard(ctx, tx, uuid, queries);
  }
  errors::Result<std::int64_t> DeleteMetricQueries(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   const std::vector<std::string>& queries) override {
    return inner_->DeleteMetricQueries(ctx, tx, queries);
  }
  errors::Result<std::int64_t> DeleteMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::string_view uuid) override {
    return inner_->DeleteMetricQuery(ctx, tx, uuid);
  }
  errors::Result<std::int64_t> DeleteUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t user) override {
    return inner_->DeleteUserDefault(ctx, tx, user);
  }
  errors::Result<std::int64_t> DeleteUserFavorite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  std::optional<std::int32_t> dashboard,
                                                  const std::optional<std::string>& custom,
                                                  const std::optional<std::string>& check, std::int32_t user) override {
    return inner_->DeleteUserFavorite(ctx, tx, dashboard, custom, check, user);
  }
  errors::Result<std::int64_t> DeleteWidget(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view widget,
                                            std::string_view dashboard,
                                            const std::vector<std::string>& queries) override {
    return inner_->DeleteWidget(ctx, tx, widget, dashboard, queries);
  }
  errors::Result<db::CustomDashboard> GetCustomDashboardByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::string_view uuid) override {
    return inner_->GetCustomDashboardByID(ctx, tx, uuid);
  }
  errors::Result<Page<db::CustomDashboard>> GetCustomDashboards(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                const std::optional<sqldb::QueryRequest>& req) override {
    return inner_->GetCustomDashboards(ctx, tx, req);
  }
  errors::Result<Page<db::MetricQuery>> GetMetricQueries(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         const std::optional<sqldb::QueryRequest>& req) override {
    return inner_->GetMetricQueries(ctx, tx, req);
  }
  errors::Result<db::MetricQuery> GetMetricQueryByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view uuid) override {
    return inner_->GetMetricQueryByID(ctx, tx, uuid);
  }
  errors::Result<db::UserDefault> GetUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t user) override {
    return inner_->GetUserDefault(ctx, tx, user);
  }
  errors::Result<db::UserFavorite> GetUserFavoriteByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::optional<std::int32_t> dashboard,
                                                       const std::optional<std::string>& custom,
                                                       const std::optional<std::string>& check,
                                                       std::int32_t user) override {
    return inner_->GetUserFavoriteByID(ctx, tx, dashboard, custom, check, user);
  }
  errors::Result<std::vector<db::UserFavorite>> GetUserFavorites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t user) override {
    return inner_->GetUserFavorites(ctx, tx, user);
  }
  errors::Result<db::Widget> GetWidgetByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                           std::string_view uuid) override {
    return inner_->GetWidgetByID(ctx, tx, uuid);
  }
  errors::Result<Page<db::Widget>> GetWidgets(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const std::optional<sqldb::QueryRequest>& req) override {
    return inner_->GetWidgets(ctx, tx, req);
  }
  errors::Result<std::vector<db::Widget>> GetWidgetsByCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                      std::string_view dashboard) override {
    return inner_->GetWidgetsByCustomDashboard(ctx, tx, dashboard);
  }
  errors::Result<db::CustomDashboard> SaveCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::CustomDashboard& d) override {
    return inner_->SaveCustomDashboard(ctx, tx, d);
  }
  errors::Result<db::MetricQuery> SaveMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const db::MetricQuery& m) override {
    return inner_->SaveMetricQuery(ctx, tx, m);
  }
  errors::Result<db::UserDefault> SaveUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const db::UserDefault& d) override {
    return inner_->SaveUserDefault(ctx, tx, d);
  }
  errors::Result<db::UserFavorite> SaveUserFavorite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    const db::UserFavorite& f) override {
    return inner_->SaveUserFavorite(ctx, tx, f);
  }
  errors::Result<db::Widget> SaveWidget(const request::Context& ctx, sqldb::SQLTX* tx, const db::Widget& w) override {
    return inner_->SaveWidget(ctx, tx, w);
  }
  errors::Result<bool> UserHasAccountRole(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t user,
                                          std::int32_t account) override {
    return inner_->UserHasAccountRole(ctx, tx, user, account);
  }

 private:
  std::shared_ptr<DB> inner_;
};

// The kind replaces the first digit and the number fills the last twelve, so uuid('2', 7) is
// 2a1b2c3d-0000-4000-8000-000000000007. Padding with zeros makes the texts sort in the order of
// their numbers.
std::string uuid(char kind, int n) { return fmt::format("{}a1b2c3d-0000-4000-8000-{:012}", kind, n); }
std::string dash(int n) { return uuid('0', n); }
std::string widget(int n) { return uuid('1', n); }
std::string query(int n) { return uuid('2', n); }

// Two services stand over the same rows: service_ from the base reads single dashboards and gives
// the expected answers, while listing_ goes through the counting store and is the one under test.
class DashboardListTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base must be set up first, since it provides store_ and log_. If it fails, the macro
    // returns here and no service is built over a missing store.
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    counting_ = std::make_shared<CountingStore>(std::shared_ptr<DB>(store_));
    // Shares log_ with service_, so a line written by either service lands in the same list.
    listing_ = std::make_shared<Service>(counting_, log_);
  }

  // Seven dashboards (two of one title) whose widgets spell their references in every way the
  // server reads, a dashboard of another account, and queries of both accounts.
  void Seed() {
    // Stored in the order of their numbers, which the tests on found queries rely on. Query 8 is
    // reached only through dashboard 6, and query 9 only through dashboard 7.
    for (int q = 1; q <= 9; ++q) AddQuery(query(q));
    AddQuery(query(50), kOther);
    // The empty first entry is never used; it lets titles[d] belong to dash(d). The two "beta" are
    // dashboards 2 and 3.
    const char* titles[] = {"", "alpha", "beta", "beta", "delta", "echo", "foxtrot", "golf"};
    for (int d = 1; d <= 7; ++d) AddDashboard(dash(d), kAccount, titles[d]);
    // Has the title of dashboard 1 but another account, so a statement that forgot the account
    // would return one row too many. Its widget draws query 1 for the same reason.
    AddDashboard(dash(40), kOther, "alpha");
    AddWidget(uuid('3', 1), dash(40), Config(uuid('3', 1), dash(40), {query(1)}));
    // 1: its own queries, one shared with 2.
    AddWidget(widget(11), dash(1), Config(widget(11), dash(1), {query(2), query(1)}));
    // Query 3 is also drawn by dashboard 2, so a page holding both must give the record to each of
    // them.
    AddWidget(widget(12), dash(1), Config(widget(12), dash(1), {query(3)}));
    // 2: upper case, and a shared query.
    AddWidget(widget(21), dash(2), Config(widget(21), dash(2), {query(3), Upper(query(4))}));
    // 3: no widget. 4: a query the account does not have (deleted, or another account's).
    AddWidget(widget(41), dash(4), Config(widget(41), dash(4), {query(99), query(50), query(5)}));
    // 5: white space around the member's colon and a duplicate reference.
    AddWidget(widget(51), dash(5),
              fmt::format(R"({{ "metrics" : [ {{ "metric_key" : "{0}" }}, {{"metric_key":"{0}"}} ] }})", query(6)));
    // 6 and 7: braces, an URN, no hyphens, an escaped member name.
    AddWidget(widget(61), dash(6), Config(widget(61), dash(6), {"{" + query(7) + "}", "urn:uuid:" + query(8)}));
    // The same UUID as 32 digits without hyphens, a spelling the server reads as query 9.
    std::string bare = query(9);
    std::erase(bare, '-');
    AddWidget(widget(71), dash(7), Config(widget(71), dash(7), {bare}));
    // In a raw string the backslash stays, so the JSON itself holds the escape for the underscore.
    // A search of the text for metric_key would miss it; a JSON reader finds it and gets query 1.
    AddWidget(widget(72), dash(7), fmt::format(R"({{"metrics":[{{"metric\u005fkey":"{}"}}]}})", query(1)));
    // The references kept beside 6's and 7's configurations do not hold what the server reads from
    // them: a list gone stale (written past the database's trigger), and none (a configuration the
    // trigger could not read).
    Exec(fmt::format("UPDATE custom_dashboard_widgets SET metric_query_uuids = '{{{}}}' WHERE widget_uuid = '{}'",
                     query(7), widget(61)));
    // Only the kept list is changed and not config, so the trigger does not work it out again and
    // the NULL stays. Widget 72 keeps its own list, so dashboard 7 is covered in part.
    Exec(fmt::format("UPDATE custom_dashboard_widgets SET metric_query_uuids = NULL WHERE widget_uuid = '{}'",
                     widget(71)));
  }
  static std::string Upper(std::string text) {
    // The cast to unsigned char is required: toupper is undefined for a negative char value.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  std::shared_ptr<CountingStore> counting_;
  std::shared_ptr<Service> listing_;
};

TEST_F(DashboardListTest, EveryPageAnswersWhatEachDashboardReadAloneAnswers) {
  // The seven titles in order are alpha, beta, beta, delta, echo, foxtrot, golf, for dashboards 1
  // to 7.
  Seed();
  // The raw query, the size of its page and whether more follow. The page holds what the plain
  // list statement gives (ties of "beta" in its order); its widgets are never read by UUID, its
  // metric queries only when it holds dashboard 6 or 7, whose kept references miss some.
  struct Case {
    std::string query;
    std::size_t size;
    bool more;
  };
  // With from=4 and size=2 the page is echo and foxtrot, and golf remains, so more is true; with
  // from=6 only golf is left. The pattern ^[ade] matches alpha, delta and echo, and a fourth row
  // would be the other account's alpha. The last two cases give empty pages, by a search without a
  // match and by an offset past the end.
  const Case cases[] = {
      {"", 7, false},
      {"size=2&order=title", 2, true},
      {"size=2&from=2&order=title", 2, true},
      {"size=2&from=4&order=title", 2, true},
      {"size=2&from=6&order=title", 1, false},
      {"size=3&order=title&dir=desc", 3, true},
      {"size=1&from=1&order=title", 1, false},
      {"search=beta", 2, false},
      {"search=and(title:/^[ade]/)&order=title", 3, false},
      {"search=nothing", 0, false},
      {"size=5&from=40&order=title", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Reset for each case, so that the checks at its end see the reads of one list call.
    counting_->widgetReads = counting_->queryReads = 0;
    auto page = listing_->GetCustomDashboards(Caller(), c.query);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    auto req = sqldb::ParseQueryRequest(c.query);
    ASSERT_TRUE(req.has_value());
    // The plain statement goes to store_ directly, past the counters, and with no transaction. It
    // sets both the wanted ids and their order, so the test need not decide how the two "beta" are
    // ordered.
    auto plain = store_->GetCustomDashboards(Caller(), nullptr, *req);
    ASSERT_TRUE(plain.has_value());
    std::vector<std::string> ids;
    std::vector<std::string> wanted;
    bool missed = false;
    for (const auto& d : page->Items) ids.push_back(d.CID);
    for (const auto& d : plain->Items) {
      wanted.push_back("/custom_dashboard/" + d.CustomDashboardUUID);
      // Taken from the plain list and not from the page under test, so a wrong page cannot also
      // change the number of reads expected of it.
      missed = missed || d.CustomDashboardUUID == dash(6) || d.CustomDashboardUUID == dash(7);
    }
    EXPECT_EQ(ids, wanted);
    EXPECT_EQ(ids.size(), c.size);
    EXPECT_EQ(page->More, c.more);
    EXPECT_EQ(plain->More, c.more);
    for (const auto& d : page->Items) {
      // A CID is a path, so the text after its last slash is the UUID the single read takes.
      auto alone = service_->GetCustomDashboardByID(Caller(), d.CID.substr(d.CID.rfind('/') + 1));
      ASSERT_TRUE(alone.has_value()) << alone.error().Text();
      // Comparing the written JSON covers the fields together with the order of widgets and
      // queries.
      EXPECT_EQ(json::Write(d.ToJSON().value()), json::Write(alone->ToJSON().value()));
    }
    EXPECT_EQ(counting_->widgetReads, 0);
    // One read serves the whole page: the case without parameters holds both 6 and 7 and still
    // expects 1. A page with dashboard 4 but neither of these expects 0, because a reference
    // reported as missing needs no second look.
    EXPECT_EQ(counting_->queryReads, missed ? 1 : 0);
  }
  // Dashboard 6's and 7's queries come from the read by UUID; dashboard 4's missing ones stay
  // missing.
  auto all = listing_->GetCustomDashboards(Caller(), "");
  ASSERT_TRUE(all.has_value());
  for (const auto& d : all->Items) {
    std::vector<std::string> metrics;
    for (const auto& m : d.Metrics) metrics.push_back(m.QueryUUID);
    // Sorted because this part asks only which queries are there; their order is covered by the
    // comparison above.
    std::sort(metrics.begin(), metrics.end());
    if (d.CID.ends_with(dash(6))) {
      // Query 8 stands in the configuration but not in the stale kept list, so it can only have
      // come from the read by UUID.
      EXPECT_EQ(metrics, (std::vector<std::string>{query(7), query(8)}));
    }
    if (d.CID.ends_with(dash(7))) {
      // Query 9 comes from the spelling without hyphens and query 1 from the escaped member name.
      EXPECT_EQ(metrics, (std::vector<std::string>{query(1), query(9)}));
    }
    if (d.CID.ends_with(dash(4))) {
      // Query 99 was never stored and 50 belongs to another account; both are left out without an
      // error.
      EXPECT_EQ(metrics, (std::vector<std::string>{query(5)}));
    }
    if (d.CID.ends_with(dash(3))) {
      EXPECT_TRUE(d.Widgets.empty() && metrics.empty());
    }
  }
}

TEST_F(DashboardListTest, TheRoundTripsReadsSayWhatTheyPickedFoundAndMissed) {
  Seed();
  // A page of five takes dashboards 1 to 5 and leaves 6 as the row that shows whether more follow.
  auto req = sqldb::ParseQueryRequest("order=title&size=5");
  ASSERT_TRUE(req.has_value());
  auto read = store_->GetCustomDashboardsPage(Caller(), nullptr, *req);
  // Each of the three reads carries its own result, so one can fail while the others hold. They
  // are checked before use because reading the value of a failed one is not allowed.
  ASSERT_TRUE(read.Dashboards.has_value()) << read.Dashboards.error().Text();
  ASSERT_TRUE(read.Widgets.has_value()) << read.Widgets.error().Text();
  ASSERT_TRUE(read.MetricQueries.has_value()) << read.MetricQueries.error().Text();
  // The look-ahead row is already cut off here, while the widgets' list of dashboards below still
  // holds it.
  EXPECT_EQ(read.Dashboards->Items.size(), 5u);
  // One dashboard beyond the page (the builder's look-ahead row), the one without widgets too.
  EXPECT_EQ(read.Widgets->Dashboards, (std::vector<std::string>{dash(1), dash(2), dash(3), dash(4), dash(5), dash(6)}));
  std::vector<std::string> widgets;
  for (const auto& w : read.Widgets->Widgets) widgets.push_back(w.WidgetUUID);
  // Dashboard 3 adds no widget, which is why the dashboards looked at are listed separately:
  // without that list, "has no widgets" could not be told from "was not read".
  EXPECT_EQ(widgets, (std::vector<std::string>{widget(11), widget(12), widget(21), widget(41), widget(51), widget(61)}));
  // Found: every kept reference the account has (6's stale list gives 7 alone); missing: those it
  // does not have.
  auto missing = read.MetricQueries->Missing;
  // The order of the missing references is not part of the check, so they are sorted first. Both
  // come from widget 41.
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{query(50), query(99)}));
  std::vector<std::string> found;
  for (const auto& m : read.MetricQueries->Queries) found.push_back(m.QueryUUID);
  // Compared unsorted, in the order the queries were stored. Query 8 is absent because the kept
  // list of widget 61 names 7 alone, and it is not reported as missing either, so the service must
  // compare the configuration itself to notice it.
  EXPECT_EQ(found,
            (std::vector<std::string>{query(1), query(2), query(3), query(4), query(5), query(6), query(7)}));
}

// The database keeps each widget's references as the server reads them from the configuration,
// on every write, or none where it cannot read the configuration.
TEST_F(DashboardListTest, EachWidgetKeepsTheReferencesOfItsConfiguration) {
  AddDashboard(dash(1), kAccount, "one");
  std::string bare = query(3);
  std::erase(bare, '-');
  struct Case {
    // A name for the failure trace, the configuration text or SQL NULL, and the list expected
    // beside it. An unset config and an unset kept mean different things: the first is a
    // configuration that is absent, the second one that could not be read.
    std::string name;
    std::optional<std::string> config;
    std::optional<std::string> kept;  // metric_query_uuids as text; nullopt: NULL
  };
  const std::string q1 = query(1), q2 = query(2), q3 = query(3);
  // The kept list follows the configuration entry by entry: duplicates stay (2, 1, 2), spellings
  // become lower case with hyphens, and text that is no UUID is skipped. Nothing to read gives an
  // empty list "{}". Text that cannot be read as a configuration gives NULL, as with the "x" after
  // the closing brace, even though the object before it is well formed.
  const Case cases[] = {
      {"plain", Config(widget(1), dash(1), {q2, q1, q2}), "{" + q2 + "," + q1 + "," + q2 + "}"},
      {"spellings", Config(widget(2), dash(1), {Upper(q1), "{" + q2 + "}", "urn:uuid:" + q3, bare}),
       "{" + q1 + "," + q2 + "," + q3 + "," + q3 + "}"},
      {"white space, escaped name",
       fmt::format(R"( {{ "metrics" : [ {{ "metric\u005fkey" : "{}" }} ] }} )", q1), "{" + q1 + "}"},
      {"no UUID left out", Config(widget(3), dash(1), {"nothing", q1, ""}), "{" + q1 + "}"},
      {"no metrics", R"({"title":"x","metrics":null})", "{}"},
      {"empty", "", "{}"},
      {"null", std::nullopt, "{}"},
      {"text after the object", Config(widget(4), dash(1), {q1}) + " x", std::nullopt},
      {"an entry without a key", R"({"metrics":[{"metric_key":1}]})", std::nullopt},
      {"no object", "[1]", std::nullopt},
  };
  // Rows get the ids widget(101) and up, so each case has its own row. The widget_uuid inside some
  // configurations differs from the row's id, which does not affect the references.
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = widget(++n);
    // The configuration goes between single quotes and must not contain one itself. A missing one
    // becomes the bare word NULL, since in quotes it would be the text "NULL".
    Exec(fmt::format("INSERT INTO custom_dashboard_widgets (widget_uuid, custom_dashboard_uuid, config) VALUES "
                     "('{}', '{}', {})",
                     id, dash(1), c.config ? "'" + *c.config + "'" : std::string("NULL")));
    // This is the statement and not its result, so it can be run again after each update. coalesce
    // turns an SQL NULL into the word NULL, which keeps it apart from the empty array "{}".
    const auto kept = fmt::format("SELECT coalesce(metric_query_uuids::text, 'NULL') FROM custom_dashboard_widgets "
                                  "WHERE widget_uuid = '{}'",
                                  id);
    EXPECT_EQ(Side(kept), c.kept.value_or("NULL"));
    // A changed configuration is read again; a change of another column keeps the list.
    Exec(fmt::format("UPDATE custom_dashboard_widgets SET config = '{}' WHERE widget_uuid = '{}'",
                     Config(id, dash(1), {q3}), id));
    // This holds for the rows that started with NULL as well: a readable configuration written
    // later brings the list back.
    EXPECT_EQ(Side(kept), "{" + q3 + "}");
    Exec(fmt::format("UPDATE custom_dashboard_widgets SET widget_type = 'line' WHERE widget_uuid = '{}'", id));
    // Had the list been emptied or set to NULL by a write that leaves config alone, it would show
    // here.
    EXPECT_EQ(Side(kept), "{" + q3 + "}");
  }
}

TEST_F(DashboardListTest, APageThePickingMissedIsReadByUUID) {
  // The widgets' statement took other dashboards than the page (a concurrent change or another
  // plan): both later reads go by UUID, and the answer is as before.
  Seed();
  // The page below holds dashboards 1, 2 and 3. With 2 taken off the list of those looked at, its
  // widgets are still in the read but can no longer be relied on as complete. The function returns
  // nothing because ASSERT_TRUE needs a void function.
  counting_->alter = [](DashboardsPageRead& read) {
    ASSERT_TRUE(read.Widgets.has_value());
    std::erase(read.Widgets->Dashboards, dash(2));
  };
  auto page = listing_->GetCustomDashboards(Caller(), "size=3&order=title");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // One dashboard not covered is enough to read the widgets by UUID, and the metric queries
  // follow, as those of the round trip were picked from its own widgets.
  EXPECT_EQ(counting_->widgetReads, 1);
  EXPECT_EQ(counting_->queryReads, 1);
  ASSERT_EQ(page->Items.size(), 3u);
  auto alone = service_->GetCustomDashboardByID(Caller(), dash(2));
  ASSERT_TRUE(alone.has_value());
  // Captures page by reference, so after page is assigned again below it looks at the new answer.
  // If the dashboard is not on the page it returns an empty text, which cannot equal the JSON it
  // is compared with.
  auto second = [&] {
    for (const auto& d : page->Items) {
      if (d.CID.ends_with(dash(2))) return json::Write(d.ToJSON().value());
    }
    return std::string();
  };
  EXPECT_EQ(second(), json::Write(alone->ToJSON().value()));

  // A failed read of the round trip likewise.
  counting_->widgetReads = counting_->queryReads = 0;
  // Here the widgets are left as they came, so they are used and only the metric queries are read
  // again. The error "gone" must not reach the caller.
  counting_->alter = [](DashboardsPageRead& read) {
    read.MetricQueries = std::unexpected(errors::New(errors::ErrDatabase, "gone"));
  };
  page = listing_->GetCustomDashboards(Caller(), "size=3&order=title");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(counting_->widgetReads, 0);
  EXPECT_EQ(counting_->queryReads, 1);
  // The dashboard read alone earlier still serves as the expected answer, since no row has changed
  // in between.
  EXPECT_EQ(second(), json::Write(alone->ToJSON().value()));
}

TEST_F(DashboardListTest, AFailingStatementAnswersAsItDoesAlone) {
  Seed();
  struct Case {
    std::string name;
    // The break stays in place while alone runs, so both the list and the single statement meet
    // the same broken table.
    std::string breaks;  // SQL run before the list; empty for a search the database refuses
    std::string rawQuery;
    // A function and not a stored text, because the failure exists only once the statement in
    // breaks has run.
    std::function<std::string()> alone;  // the failure of the statement run by itself
    std::string line;
  };
  // The first case needs no broken table: its query string is parsed without trouble, but the
  // pattern has an opening parenthesis without a closing one, which the database refuses as a
  // regular expression. The other two rename a column the statements read, so the fallback by UUID
  // fails as well and its error is the answer.
  const Case cases[] = {
      {"page",
       "",
       "search=and(title:/(/)",
       [&] {
         auto parsed = sqldb::ParseQueryRequest("search=and(title:/(/)");
         return store_->GetCustomDashboards(Caller(), nullptr, *parsed).error().Text();
       },
       "unable to get custom dashboards"},
      {"widgets",
       "ALTER TABLE custom_dashboard_widgets RENAME COLUMN config TO config_gone",
       "size=3&order=title",
       [&] { return store_->GetWidgetsByCustomDashboards(Caller(), nullptr, {dash(1)}).error().Text(); },
       "unable to get custom dashboard widgets"},
      {"metric queries",
       "ALTER TABLE custom_dashboard_metric_queries RENAME COLUMN zelk TO zelk_gone",
       "size=3&order=title",
       [&] { return store_->GetMetricQueriesByUUID(Caller(), nullptr, {query(1)}).error().Text(); },
       "unable to get custom dashboard metric queries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.breaks.empty()) Exec(c.breaks);
    // Empties the shared log, so the line looked for below must come from this case.
    log_->lines.clear();
    auto page = listing_->GetCustomDashboards(Caller(), c.rawQuery);
    ASSERT_FALSE(page.has_value());
    // The whole error text must match, so the list may neither wrap the failure nor show that
    // several statements ran together.
    EXPECT_EQ(page.error().Text(), c.alone());
    EXPECT_TRUE(log_->Has(fmt::format("{} {}", logger::LvlError, c.line)));
    // The column has to be back before the next case, or the list would stop at the widgets and
    // never reach the metric queries. The last case has nothing after it that needs its column.
    if (c.name == "widgets") Exec("ALTER TABLE custom_dashboard_widgets RENAME COLUMN config_gone TO config");
  }
}

}  // namespace
}  // namespace dravik::custom_dashboard
