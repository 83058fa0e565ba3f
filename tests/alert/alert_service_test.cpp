// The alert record made from rows (link, rule words, rule set, maintenance marks) and the service's
// permissions and force-clear answer over the real store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "alert/alerting_fixture.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "support/streamed.h"

namespace dravik::alert {
namespace {

using testing_alerting::Now;

// The record is compared as one JSON text, so the order of members and the choice between null and
// an empty string are part of what is checked. A member that is left out, as the empty comment is
// here, would also show up as a difference.
TEST(AlertRecordTest, RowBecomesTheAPIRecord) {
  config::ResetStore();
  config::Set(config::keys::WebDomain, "web.example.test");
  // Each value can be followed into the expected text: the part of the signature after the
  // backtick becomes the metric name, numeric_max becomes the words "max value", and a group name
  // that is set turns the rule set link into /rule_set_group/6.
  db::Alert row{.CaseID = 12, .AccountURL = "acme", .AckID = 3, .TavoGroupID = 4, .CheckID = 5, .Criteria = "10",
                .EventCriteriaID = 6, .EventCriteriaGroupName = "g", .OccurredOn = 100, .Priority = 2,
                .Rule = "numeric_max", .Signature = "cat:tag`metric"};
  auto a = alertFromDB(row, {}, Now());
  EXPECT_EQ(json::Write(a.ToJSON()),
            R"({"_cid":"/alert/12","_acknowledgement":"/acknowledgement/3",)"
            R"("_alert_url":"https://acme.web.example.test/fault-detection/alerts/12","_broker":"/broker/4",)"
            R"("_canonical_metric_name":"metric","_check":"/check/5","_check_name":"","_check_target":"",)"
            R"("_check_module":"","_cleared_on":null,"_cleared_value":null,"_maintenance":null,"_metric_link":null,)"
            R"("_metric_name":"","_metric_notes":null,"_occurred_on":100,"_rule":{"criteria":"max value","value":"10"},)"
            R"("_rule_set":"/rule_set_group/6","_severity":2,"_signature":"cat:tag`metric","_tags":[],"_value":""})");

  // With the web domain empty the link falls back to the login domain, and the account moves from
  // the host name into the path. The new row has no group name, so its link is /rule_set/6, and
  // its unknown rule word passes through unchanged without a value.
  config::Set(config::keys::WebDomain, "");
  config::Set(config::keys::WebLoginDomain, "login.example.test");
  row = db::Alert{.CaseID = 1, .AccountURL = "acme", .Comment = "hi", .EventCriteriaID = 6, .Rule = "other",
                  .Signature = "plain"};
  a = alertFromDB(row, {}, Now());
  EXPECT_EQ(a.AlertURL, "https://login.example.test/account/acme/fault-detection/alerts/1");
  EXPECT_EQ(a.RuleSetCID, "/rule_set/6");
  EXPECT_EQ(a.CanonicalMetricName, "plain");
  EXPECT_EQ(json::Write(a.Rule->ToJSON()), R"({"criteria":"other"})");
  EXPECT_EQ(a.ToJSON()["comment"], "hi");

  // With no domain, account or rule set to build from, the links are empty strings, while the rule
  // and the comment are missing from the document altogether.
  config::Set(config::keys::WebLoginDomain, "");
  a = alertFromDB(db::Alert{.CaseID = 1}, {}, Now());
  EXPECT_EQ(a.AlertURL, "");
  EXPECT_EQ(a.RuleSetCID, "");
  EXPECT_FALSE(a.ToJSON().contains("_rule"));
  EXPECT_FALSE(a.ToJSON().contains("comment"));
  // The settings outlive a test, so they are put back before the next one runs.
  config::ResetStore();
}

TEST(AlertRecordTest, MaintenanceMarksByKindForActiveAndClearedAlerts) {
  // A fixed time keeps the edges of the windows exact. The alert occurs at 999,900, and its
  // cleared twin ends at 999,950.
  const std::int64_t now = 1'000'000;
  const db::Alert activeRow{.CaseID = 1, .CheckID = 5, .CheckTarget = "Web.Example", .EventCriteriaID = 8,
                            .OccurredOn = now - 100, .Priority = 2};
  db::Alert clearedRow = activeRow;
  clearedRow.ClearedOn = now - 50;

  // The defaults fit the alert: an active window for priority 2. A row of the table then spells
  // out only what it varies.
  auto window = [&](std::string type, std::string item, std::int64_t start, std::int64_t stop, bool active = true,
                    std::vector<std::int32_t> priorities = {2}) {
    return db::Maintenance{.MaintenanceID = 9, .AccountID = 1, .MaintenanceType = std::move(type),
                           .MaintenanceItem = std::move(item), .Priorities = std::move(priorities),
                           .StartOn = start, .StopOn = stop, .Active = active};
  };
  // An active alert is marked by a window that is running now, a cleared one by a window that
  // overlaps its own lifetime. The metric window from now-200 to now-60 is over for the first but
  // covers 999,900 to 999,940 of the second. A window that stops at the very second the alert
  // occurred does not count, and the active flag matters only for the alert that is still active.
  struct Row {
    std::string name;
    db::Maintenance w;
    bool marksActive, marksCleared;
  } rows[] = {
      {"host, case ignored", window("host", "web.example", now - 10, now + 10), true, false},
      {"host, other", window("host", "db.example", now - 10, now + 10), false, false},
      {"check", window("check", "5", now - 10, now + 10), true, false},
      {"check, no number", window("check", "x5", now - 10, now + 10), false, false},
      {"metric", window("metric", "8", now - 200, now - 60), false, true},
      {"account", window("account", "1", now - 200, now + 10), true, true},
      {"unknown kind", window("tag", "1", now - 200, now + 10), false, false},
      {"other severity", window("account", "1", now - 200, now + 10, true, {1, 3}), false, false},
      {"inactive: only the cleared alert", window("account", "1", now - 200, now + 10, false), false, true},
      {"not started", window("account", "1", now + 10, now + 20), false, false},
      {"ended before the alert", window("account", "1", now - 300, now - 100), false, false},
      {"started after it cleared", window("account", "1", now - 40, now + 20), true, false},
  };
  for (const auto& row : rows) {
    auto active = alertFromDB(activeRow, {row.w}, now);
    auto cleared = alertFromDB(clearedRow, {row.w}, now);
    EXPECT_EQ(active.Maintenance.has_value(), row.marksActive) << row.name;
    EXPECT_EQ(cleared.Maintenance.has_value(), row.marksCleared) << row.name;
    // The link is compared only where a mark is expected, because the optional holds nothing
    // otherwise.
    if (row.marksActive) {
      EXPECT_EQ(*active.Maintenance, std::vector<std::string>{"/maintenance/9"}) << row.name;
    }
  }
  // A missing target or check must not be taken for an empty string or for zero, or windows with
  // the items "" and "0" would mark alerts that have no check at all.
  db::Alert noTarget = activeRow;
  noTarget.CheckTarget.reset();
  noTarget.CheckID.reset();
  EXPECT_FALSE(alertFromDB(noTarget, {window("host", "", now - 10, now + 10)}, now).Maintenance.has_value());
  EXPECT_FALSE(alertFromDB(noTarget, {window("check", "0", now - 10, now + 10)}, now).Maintenance.has_value());
}

TEST(AlertRecordTest, WrittenStraightAsTheDocumentWrites) {
  config::ResetStore();
  config::Set(config::keys::WebDomain, "web.example.test");
  const std::int64_t now = 1'000'000;
  // The host window differs from the target "H<1>" in case only, so the second row below is marked
  // by both windows.
  const std::vector<db::Maintenance> windows = {
      {.MaintenanceID = 4, .MaintenanceType = "account", .Priorities = {2}, .StartOn = now - 10, .StopOn = now + 10,
       .Active = true},
      {.MaintenanceID = 5, .MaintenanceType = "host", .MaintenanceItem = "h<1>", .Priorities = {2},
       .StartOn = now - 10, .StopOn = now + 10, .Active = true}};
  // The rows cover what two writers could treat differently: nearly everything absent, everything
  // present with quotes, angle brackets and ampersands to escape, notes that are empty but not
  // null, and a criteria without a rule.
  const db::Alert rows[] = {
      {.CaseID = 1},
      {.CaseID = 12, .AccountURL = "acme", .AckID = 3, .TavoGroupID = 4, .CheckID = 5, .CheckName = "n\"q",
       .CheckTarget = "H<1>", .CheckModule = "http", .ClearedValue = "v", .Comment = "a & b", .Criteria = "10",
       .EventCriteriaID = 6, .MetricLink = "https://l?a=1&b=2", .MetricName = "m", .MetricNotes = "",
       .OccurredOn = now - 5, .Priority = 2, .Rule = "numeric_max", .Signature = "cat:tag`metric",
       .Tags = {"a:b", "<c>"}, .Value = "1e3"},
      {.CaseID = 13, .ClearedOn = now - 1, .Criteria = "only a value", .OccurredOn = now - 20, .Priority = 3},
  };
  for (const auto& row : rows) {
    auto a = alertFromDB(row, windows, now);
    EXPECT_EQ(testsupport::Streamed(a), json::Write(a.ToJSON())) << row.CaseID;
  }
  // The marks keep the order in which the windows were passed.
  EXPECT_EQ(alertFromDB(rows[1], windows, now).Maintenance, (std::vector<std::string>{"/maintenance/4", "/maintenance/5"}));
  config::ResetStore();
}

// A severity in the body is dropped without an error, and so is an unknown member. A known member
// of the wrong kind refuses the whole body even when its value would not be kept, as "_tags"
// shows.
TEST(AlertRecordTest, BodyKeepsOnlyIdAndCommentAndRefusesMembersOfTheWrongKind) {
  auto a = Alert::FromJSON(json::Value::parse(R"({"_cid":"/alert/4","comment":"c","_severity":3,"other":[1]})"));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->CID, "/alert/4");
  EXPECT_EQ(a->Comment, "c");
  EXPECT_EQ(a->Severity, 0);
  EXPECT_FALSE(Alert::FromJSON(json::Value::parse(R"({"comment":5})")).has_value());
  EXPECT_FALSE(Alert::FromJSON(json::Value::parse(R"({"_tags":"x"})")).has_value());
  EXPECT_FALSE(Alert::FromJSON(json::Value::parse(R"([])")).has_value());

  auto row = alertToDB(&*a);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)->CaseID, 4);
  Alert bad{.CID = "/alert/x"};
  EXPECT_EQ(alertToDB(&bad).error().Msg, "invalid alert _cid: /alert/x");
  // A null alert is no error: the call succeeds and holds no row.
  EXPECT_FALSE(alertToDB(nullptr)->has_value());
}

class AlertServiceTest : public testing_alerting::AlertingTest {
 protected:
  void SetUp() override {
    // The base opens the database and adds accounts 1 and 2, which has to happen before the
    // service is built on the connection.
    AlertingTest::SetUp();
    svc_ = NewService(nullptr, conn_, nullptr);
    ASSERT_TRUE(svc_);
  }
  std::shared_ptr<Service> svc_;
};

TEST_F(AlertServiceTest, ReadersListAndGetButNeitherCommentNorForceClear) {
  // The target carries its own SQL quotes because the fixture pastes it into the statement as it
  // stands.
  const auto id = AddCase({.priority = 2, .target = "'t'"});
  const auto now = Now();
  const auto window = AddWindow(1, "account", "1", "{2}", now - 60, now + 600);
  // This window differs from the first only in its priority, 1 against the alert's 2, so it must
  // not appear among the marks.
  AddWindow(1, "account", "1", "{1}", now - 60, now + 600);
  auto reader = Caller(1, request::PermRead);

  auto list = svc_->GetAlerts(reader, "");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->List.size(), 1u);
  EXPECT_EQ(list->List[0].Maintenance, std::vector<std::string>{"/maintenance/" + std::to_string(window)});
  EXPECT_EQ(list->List[0].Value, "");
  auto one = svc_->GetAlertByID(reader, id);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(one->CID, "/alert/" + std::to_string(id));

  Alert comment{.CID = "/alert/" + std::to_string(id), .Comment = "x"};
  auto refused = svc_->SaveAlert(reader, &comment);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "write permission is required to perform this request");
  EXPECT_EQ(svc_->ForceClear(reader, id).error().Status, 403);
  // Both counts come back as text and are joined, so "00" means that neither refused call left a
  // row.
  EXPECT_EQ(Side("SELECT count(*) FROM case_comments") + Side("SELECT count(*) FROM cases_forced_clear"), "00");

  auto saved = svc_->SaveAlert(Caller(1, request::PermRead | request::PermWrite), &comment);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->Comment, "x");
  // The marks were not in the body that was sent, so the answer is more than an echo of it.
  EXPECT_TRUE(saved->Maintenance.has_value());

  // "%zz" is not a valid percent escape, so the query is refused before it can select anything.
  EXPECT_EQ(svc_->GetAlerts(reader, "%zz").error().CodeName, "InvalidValue");
}

TEST_F(AlertServiceTest, ForceClearAnswersTheCaseIdAndCountsAClearedAlertAsDone) {
  const auto active = AddCase({});
  const auto cleared = AddCase({.clearedAgo = 5});
  auto writer = Caller(1, request::PermSuper, 7, 33);
  // A failure becomes 0 here, which is not the id of the stored case, so the comparison fails
  // without reading an absent value.
  EXPECT_EQ(svc_->ForceClear(writer, active).value_or(0), active);
  EXPECT_EQ(Side("SELECT user_id || ',' || auth_token_id FROM cases_forced_clear"), "7,33");
  EXPECT_EQ(svc_->ForceClear(writer, cleared).value_or(0), cleared);
  // The count is still 1 from the first call: clearing a cleared alert answers its id but records
  // nothing.
  EXPECT_EQ(Side("SELECT count(*) FROM cases_forced_clear"), "1");
  // This caller has full permissions in account 2, so the 403 comes from the alert belonging to
  // account 1.
  auto foreign = svc_->ForceClear(Caller(2), active);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Status, 403);
}

}  // namespace
}  // namespace dravik::alert
