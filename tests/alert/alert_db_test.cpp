// The alert store against PostgreSQL: the list's defaults and what lifts them, pages, comments,
// force-clear requests and the maintenance windows it hands the service.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "alert/db/alert_db.h"
#include "alert/alerting_fixture.h"
#include "sqldb/query_request.h"

namespace dravik::alert::db {
namespace {

class AlertDBTest : public testing_alerting::AlertingTest {
 protected:
  void SetUp() override {
    AlertingTest::SetUp();
    store_ = NewAlertDB(conn_, nullptr);
  }

  std::set<std::int32_t> Listed(const std::string& query, std::int32_t account = 1) {
    auto req = sqldb::ParseQueryRequest(query);
    EXPECT_TRUE(req.has_value()) << query;
    auto list = store_->GetAlerts(Caller(account), nullptr, *req);
    EXPECT_TRUE(list.has_value()) << query << ": " << (list ? "" : list.error().Text());
    std::set<std::int32_t> ids;
    if (list) for (const auto& a : list->Alerts) ids.insert(a.CaseID);
    return ids;
  }

  std::shared_ptr<AlertDB> store_;
};

TEST_F(AlertDBTest, ListDefaultsToActiveAlertsOfTheLast30DaysAndTheSearchLiftsThem) {
  const auto active = AddCase({.ago = 60});
  const auto cleared = AddCase({.ago = 120, .clearedAgo = 30});
  const auto old = AddCase({.ago = 40 * kDay});
  const auto oldCleared = AddCase({.ago = 40 * kDay, .clearedAgo = 39 * kDay});
  AddCase({.account = 2, .ago = 60});
  AddAccount(3, "canceled");
  AddCase({.account = 3, .ago = 60});

  const std::int64_t fortyOneDaysAgo = testing_alerting::Now() - 41 * kDay;
  struct Row {
    std::string query;
    std::set<std::int32_t> ids;
  } rows[] = {
      {"", {active}},
      {"search=(active:*)", {active, cleared}},
      {"search=(active:false)", {cleared}},
      {"search=(active:0)", {cleared}},
      // A term on cleared_on lifts the active-only default; one on cleared_on_start does not.
      {"search=(cleared_on:" + Side(fmt::format("SELECT EXTRACT(EPOCH FROM cleared_on)::bigint FROM cases "
                                                 "WHERE case_id = {}", cleared)) + ")",
       {cleared}},
      {fmt::format("search=(cleared_on_start:{})", testing_alerting::Now() - 3600), {}},
      {fmt::format("search=(cleared_on_start:{},active:false)", testing_alerting::Now() - 3600), {cleared}},
      // A start bound covers 30 days from it; the default window no longer applies.
      {fmt::format("search=(occurred_on_start:{},active:*)", fortyOneDaysAgo), {old, oldCleared}},
      // A filter (without a search) on occurred_on with a lower bound lifts the 30-day default
      // without a window of its own.
      {fmt::format("f_occurred_on_gt={}", fortyOneDaysAgo), {active, old}},
      {"search=(_cid:/alert/" + std::to_string(active) + ")", {active}},
      {"search=(severity:2)", {}},
      {"search=(severity:13)", {active}},
  };
  for (const auto& row : rows) EXPECT_EQ(Listed(row.query), row.ids) << row.query;

  // Other accounts' alerts and those of an account that is not active never appear.
  EXPECT_EQ(Listed("search=(active:*)", 3), std::set<std::int32_t>{});

  auto req = sqldb::ParseQueryRequest("search=(severity:19)");
  auto refused = store_->GetAlerts(Caller(1), nullptr, *req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::ErrorHas(&refused.error(), "invalid severity search value: 9")) << refused.error().Text();
}

TEST_F(AlertDBTest, RelatedSearchStartsFromTheRelations) {
  const auto a = AddCase({});
  const auto b = AddCase({});
  const auto c = AddCase({});
  Side(fmt::format("INSERT INTO case_relation (case_id, related_case_id) VALUES ({0}, {1}), ({0}, {2})", a, b, c));
  EXPECT_EQ(Listed("search=(related:/alert/" + std::to_string(a) + ")"), (std::set<std::int32_t>{b, c}));
  EXPECT_EQ(Listed("search=(related:" + std::to_string(b) + ")"), std::set<std::int32_t>{});
}

TEST_F(AlertDBTest, PagesSetTheMoreFlagExceptForASizeOfOne) {
  for (int i = 0; i < 22; ++i) AddCase({.ago = 60 + i});
  struct Row {
    std::string query;
    std::size_t size;
    bool more;
  } rows[] = {{"", 20, true}, {"size=1", 1, false}, {"size=21", 21, true}, {"size=22", 22, false},
              {"size=5&from=20", 2, false}};
  for (const auto& row : rows) {
    auto list = store_->GetAlerts(Caller(1), nullptr, *sqldb::ParseQueryRequest(row.query));
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    EXPECT_EQ(list->Alerts.size(), row.size) << row.query;
    EXPECT_EQ(list->More, row.more) << row.query;
  }
}

TEST_F(AlertDBTest, GetReadsTheJoinedRowAndFindsOldClearedAlerts) {
  Side("INSERT INTO tavo_groups (tavo_group_id) VALUES (31)");
  Side("INSERT INTO tavos (tavo_id, tavo_group_id) VALUES (41, 31)");
  Side("INSERT INTO check_bundles (check_bundle_id, account_id, display_name) VALUES (51, 1, 'web')");
  Side("INSERT INTO checks (check_id, account_id, target, check_module, check_bundle_id) "
       "VALUES (61, 1, 'www.example.test', 'http', 51)");
  Side("INSERT INTO event_criteria_group (event_criteria_id, account_id, name) VALUES (71, 1, 'group')");
  Side("INSERT INTO ruleset_notes (event_criteria_id, link, notes) VALUES (71, 'https://doc', 'read me')");
  const auto id = AddCase({.ago = 90 * kDay, .clearedAgo = 89 * kDay, .priority = 3, .check = "61", .ruleSet = 71});
  Side(fmt::format("UPDATE cases SET tavo_id = 41, signature = 'a`b', tags = '{{x:y}}', rule = 'numeric_max', "
                   "criteria = '10', value = '12', metric_name = 'm' WHERE case_id = {}",
                   id));

  auto a = store_->GetAlertByID(Caller(1), nullptr, id);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->TavoGroupID, 31);
  EXPECT_EQ(a->CheckName, "web");
  EXPECT_EQ(a->CheckTarget, "www.example.test");
  EXPECT_EQ(a->CheckModule, "http");
  EXPECT_EQ(a->EventCriteriaGroupName, "group");
  EXPECT_EQ(a->MetricLink, "https://doc");
  EXPECT_EQ(a->MetricNotes, "read me");
  EXPECT_EQ(a->Tags, std::vector<std::string>{"x:y"});
  EXPECT_EQ(a->AccountURL, "acct1");
  EXPECT_TRUE(a->ClearedOn.has_value());
  EXPECT_FALSE(a->AckID.has_value());

  auto other = store_->GetAlertByID(Caller(2), nullptr, id);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Msg, "alert not found");
  EXPECT_EQ(other.error().Status, 404);
}

TEST_F(AlertDBTest, CommentsAreInsertedReplacedAndRemoved) {
  const auto id = AddCase({});
  auto save = [&](std::optional<std::string> comment, std::int32_t account = 1) {
    Alert row{.CaseID = id, .Comment = std::move(comment)};
    return store_->SaveAlert(Caller(account), nullptr, &row);
  };
  auto stored = [&] { return Side(fmt::format("SELECT coalesce(comment, 'NULL') FROM case_comments WHERE case_id = {}", id)); };

  auto none = save(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Comment.has_value());
  ASSERT_TRUE(save("").has_value());  // empty on an alert without a comment: nothing happens
  EXPECT_EQ(stored(), "");

  auto inserted = save("first");
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
  EXPECT_EQ(inserted->Comment, "first");
  auto updated = save("second");
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->Comment, "second");
  EXPECT_EQ(stored(), "second");
  EXPECT_EQ(save(std::nullopt)->Comment, "second");

  auto foreign = save("stolen", 2);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Msg, "alert not found");
  EXPECT_EQ(stored(), "second");

  auto removed = save("");
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_FALSE(removed->Comment.has_value());
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM case_comments WHERE case_id = {}", id)), "0");

  auto refused = store_->SaveAlert(Caller(1), nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "invalid alert alert must not be null: <nil>");
  Alert zero{};
  EXPECT_EQ(store_->SaveAlert(Caller(1), nullptr, &zero).error().Msg, "invalid alert case_id: 0");
}

TEST_F(AlertDBTest, ForceClearRecordsRequestsOfTheAccountsActiveAlertsOnly) {
  const auto active = AddCase({});
  const auto cleared = AddCase({.clearedAgo = 10});
  const auto foreign = AddCase({.account = 2});
  const auto epochCleared = AddCase({});
  Side(fmt::format("UPDATE cases SET cleared_on = to_timestamp(0) WHERE case_id = {}", epochCleared));

  AlertForceClear req{.CaseID = active, .UserID = 7, .AuthTokenID = 9};
  auto first = store_->ForceClear(Caller(1), nullptr, &req);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->CaseID, active);
  EXPECT_EQ(first->UserID, 7);
  EXPECT_EQ(first->AuthTokenID, 9);
  EXPECT_NEAR(first->ClearedOn, testing_alerting::Now(), 5);
  AlertForceClear again{.CaseID = active, .UserID = 7};
  ASSERT_TRUE(store_->ForceClear(Caller(1), nullptr, &again).has_value());
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM cases_forced_clear WHERE case_id = {}", active)), "2");
  EXPECT_EQ(Side("SELECT count(*) FROM cases WHERE cleared_on IS NULL"), "2");  // the alert is not touched

  AlertForceClear epoch{.CaseID = epochCleared, .UserID = 7};
  EXPECT_TRUE(store_->ForceClear(Caller(1), nullptr, &epoch).has_value());

  for (auto id : {foreign, 999999}) {
    AlertForceClear r{.CaseID = id, .UserID = 7};
    auto refused = store_->ForceClear(Caller(1), nullptr, &r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Msg, "this account does not have access to the selected alert");
    EXPECT_EQ(refused.error().Status, 403);
  }
  AlertForceClear done{.CaseID = cleared, .UserID = 7};
  EXPECT_EQ(store_->ForceClear(Caller(1), nullptr, &done).error().Msg, "the alert has already been cleared");

  struct Bad {
    AlertForceClear req;
    std::string message;
  } bad[] = {{{.CaseID = 0, .UserID = 7}, "invalid case id value 0"},
             {{.CaseID = 1, .UserID = -2}, "invalid user id value -2"},
             {{.CaseID = 1, .UserID = 7, .AuthTokenID = 0}, "invalid auth token id value 0"}};
  for (const auto& b : bad) EXPECT_EQ(store_->ForceClear(Caller(1), nullptr, &b.req).error().Msg, b.message);
  EXPECT_EQ(Side("SELECT count(*) FROM cases_forced_clear"), "3");
}

TEST_F(AlertDBTest, MaintenanceWindowsNeedARealStartAndAStopAfterIt) {
  const auto now = testing_alerting::Now();
  const auto running = AddWindow(1, "host", "h", "{1}", now - 60, now + 60);
  const auto past = AddWindow(1, "check", "5", "{2,3}", now - 600, now - 300, false);
  AddWindow(1, "host", "h", "{1}", 0, 0, false);
  AddWindow(1, "host", "h", "{1}", now + 60, now + 60);
  AddWindow(2, "account", "2", "{1}", now - 60, now + 60);

  auto windows = store_->GetMaintenance(Caller(1), nullptr);
  ASSERT_TRUE(windows.has_value()) << windows.error().Text();
  ASSERT_EQ(windows->size(), 2u);
  std::set<std::int32_t> ids;
  for (const auto& w : *windows) ids.insert(w.MaintenanceID);
  EXPECT_EQ(ids, (std::set<std::int32_t>{running, past}));
  auto it = std::ranges::find(*windows, past, &Maintenance::MaintenanceID);
  EXPECT_EQ(it->Priorities, (std::vector<std::int32_t>{2, 3}));
  EXPECT_FALSE(it->Active);
  EXPECT_EQ(it->MaintenanceType, "check");
}

TEST_F(AlertDBTest, MaintenanceSeveritiesReadInEveryStoredForm) {
  const auto now = testing_alerting::Now();
  struct Case {
    std::string stored;
    std::vector<std::int32_t> read;
  } cases[] = {{"{2,3}", {2, 3}}, {"{}", {}}, {"{-1,2147483647}", {-1, 2147483647}}, {"[0:1]={4,5}", {4, 5}},
               {"NULL", {}}};
  std::map<std::int32_t, std::vector<std::int32_t>> want;
  for (const auto& c : cases) {
    const auto id = AddWindow(1, "account", "1", "{1}", now - 60, now + 60);
    Side(fmt::format("UPDATE scheduled_maintenance SET priorities = {} WHERE maintenance_id = {}",
                     c.stored == "NULL" ? c.stored : "'" + c.stored + "'", id));
    want[id] = c.read;
  }
  auto windows = store_->GetMaintenance(Caller(1), nullptr);
  ASSERT_TRUE(windows.has_value()) << windows.error().Text();
  std::map<std::int32_t, std::vector<std::int32_t>> got;
  for (const auto& w : *windows) got[w.MaintenanceID] = w.Priorities;
  EXPECT_EQ(got, want);
  // The marks' read of the same windows holds the same severities.
  auto marks = store_->GetMaintenanceWindows(Caller(1), nullptr);
  ASSERT_TRUE(marks.has_value()) << marks.error().Text();
  ASSERT_EQ(marks->size(), want.size());
  for (const auto& w : *marks) {
    const auto& severities = want.at(w.MaintenanceID);
    for (std::int32_t s : {-1, 0, 1, 2, 3, 4, 5, 63, 64, 2147483647}) {
      EXPECT_EQ(w.HasSeverity(s), std::ranges::find(severities, s) != severities.end()) << w.MaintenanceID << " " << s;
    }
    EXPECT_EQ(w.ItemKind, MaintenanceWindow::Kind::Account);
  }

  // A NULL severity cannot be read as one: the read fails as a bad row, not with a made-up number.
  Side("UPDATE scheduled_maintenance SET priorities = '{1,NULL}' WHERE maintenance_id = " +
       std::to_string(want.begin()->first));
  auto bad = store_->GetMaintenance(Caller(1), nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "unable to scan scheduled maintenance row");
  auto badMarks = store_->GetMaintenanceWindows(Caller(1), nullptr);
  ASSERT_FALSE(badMarks.has_value());
  EXPECT_EQ(badMarks.error().Msg, "unable to scan scheduled maintenance row");
}

TEST_F(AlertDBTest, ErrorAlertsAreStoredWithTheDatabaseTime) {
  ErrorAlert alert{.GeneratedBy = "dravik", .Error = "broken", .Severity = 2};
  auto stored = store_->CreateErrorAlert(Caller(1), nullptr, &alert);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->Error, "broken");
  EXPECT_NEAR(stored->OccurredOn, testing_alerting::Now(), 5);
  alert.Severity = 6;
  EXPECT_EQ(store_->CreateErrorAlert(Caller(1), nullptr, &alert).error().Msg, "invalid error_alert severity: 6");
}

}  // namespace
}  // namespace dravik::alert::db
