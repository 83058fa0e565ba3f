// The maintenance store against PostgreSQL: creation per item kind with its lookups and time rules,
// the update rules of coming, running and ended windows, cancellation and the list.
#include <gtest/gtest.h>

#include "alert/alerting_fixture.h"
#include "config/keys_server_routes.h"
#include "maintenance/db/maintenance_db.h"
#include "sqldb/query_request.h"

namespace dravik::maintenance::db {
namespace {

using testing_alerting::Now;

// Differs from 7, the user id under which Caller(1) saves, so ordinary callers in these tests are
// not the super user.
constexpr std::int32_t kSuperUser = 99;

// Gives accounts 1 and 2 a host, a check and metrics each, and runs the store on the fixture's
// connection. Tests save through the Save helpers or place windows directly with AddWindow when
// they need one that has already started or ended, which creation would refuse. Results are
// checked both in the returned record and, through Side, in the table itself.
class MaintenanceDBTest : public testing_alerting::AlertingTest {
 protected:
  void SetUp() override {
    AlertingTest::SetUp();
    config::SetInteger(config::keys::SuperUserID, kSuperUser);
    store_ = NewMaintenanceDB(conn_);
    // Account 1 owns web1 and account 2 owns db2, so naming the other account's item tests the
    // account boundary and not a missing row.
    Side("INSERT INTO account_hosts (account_id, host) VALUES (1, 'web1'), (2, 'db2')");
    Side("INSERT INTO checks (check_id, account_id, check_uuid) VALUES "
         "(11, 1, '00000000-0000-0000-0000-000000000011'), (22, 2, '00000000-0000-0000-0000-000000000022')");
    // The shared check_uuid links a criteria row to its check. Check 11 has two rows for 'cpu', so
    // the item "11_cpu" stands for 101 and 102, while "mem" has the single row 103.
    Side("INSERT INTO event_criteria_lookup (event_criteria_id, type, account_id, check_uuid, metric_name) VALUES "
         "(101, 'numeric', 1, '00000000-0000-0000-0000-000000000011', 'cpu'), "
         "(102, 'numeric', 1, '00000000-0000-0000-0000-000000000011', 'cpu'), "
         "(103, 'numeric', 1, '00000000-0000-0000-0000-000000000011', 'mem'), "
         "(201, 'numeric', 2, '00000000-0000-0000-0000-000000000022', 'cpu')");
  }

  // Takes the record by value and passes the address of that copy, so a test can reuse its own
  // record for several saves.
  errors::Result<Maintenance> Save(Maintenance m, request::Context ctx) { return store_->SaveMaintenance(ctx, nullptr, &m); }
  errors::Result<Maintenance> Save(Maintenance m) { return Save(std::move(m), Caller(1)); }
  // A valid window apart from its item: no times, so the defaults apply, and two severities.
  static Maintenance New(std::string type, std::string item) {
    return Maintenance{.MaintenanceType = std::move(type), .MaintenanceItem = std::move(item), .Priorities = {1, 2}};
  }
  std::string Count() { return Side("SELECT count(*) FROM scheduled_maintenance"); }

  std::shared_ptr<MaintenanceDB> store_;
};

// Goes through the item kinds twice: first items that resolve within account 1, then items refused
// by the lookup or by validation. The row count is compared after each half to show that refusals
// store nothing.
TEST_F(MaintenanceDBTest, EachKindIsCreatedFromTheItemItsLookupFinds) {
  struct Row {
    std::string type, item;
    std::vector<std::string> stored;  // the items stored, in id order
  } rows[] = {
      {"host", "web1", {"web1"}},
      {"check", "11", {"11"}},
      {"metric", "103", {"103"}},
      {"metric", "11_cpu", {"101", "102"}},
      {"account", "1", {"1"}},
  };
  for (const auto& row : rows) {
    // Remembers the highest id so that the query below sees the rows of this save alone. The
    // coalesce covers the first round, when the table is empty.
    const std::string before = Side("SELECT coalesce(max(maintenance_id), 0) FROM scheduled_maintenance");
    auto saved = Save(New(row.type, row.item));
    ASSERT_TRUE(saved.has_value()) << row.type << " " << row.item << ": " << saved.error().Text();
    EXPECT_EQ(saved->MaintenanceType, row.type);
    // One save may store several windows, and the returned record is the first of them: "11_cpu"
    // returns the window on 101.
    EXPECT_EQ(saved->MaintenanceItem, row.stored.front());
    EXPECT_EQ(saved->AccountID, 1);
    EXPECT_EQ(saved->LastModifiedBy, 7);
    EXPECT_EQ(saved->Active, true);
    EXPECT_EQ(saved->Priorities, (std::vector<std::int32_t>{1, 2}));
    std::string items;
    for (const auto& s : row.stored) items += (items.empty() ? "" : ";") + s;
    // Joins the new items in id order, giving "101;102" for "11_cpu", which also shows that one
    // window is stored for each matching criteria row.
    EXPECT_EQ(Side("SELECT string_agg(maintenance_item, ';' ORDER BY maintenance_id) FROM scheduled_maintenance "
                   "WHERE maintenance_id > " + before),
              items)
        << row.type << " " << row.item;
  }
  // Five saves make six rows, as "11_cpu" counts twice.
  EXPECT_EQ(Count(), "6");

  // Three kinds of refusal. An item of another account is reported as not found, just as if it did
  // not exist; another account as the item is a 403, whether it exists or not; and text that
  // cannot be an item or type is a 400.
  struct Refused {
    std::string type, item, message;
    int status;
  } refused[] = {
      {"host", "db2", "host not found", 404},
      {"check", "22", "check not found", 404},
      {"metric", "201", "metric or ruleset not found", 404},
      {"metric", "22_cpu", "metric or ruleset not found", 404},
      {"account", "2", "the account you are trying to put into maintenance does not match your account", 403},
      {"account", "77", "the account you are trying to put into maintenance does not match your account", 403},
      {"check", "x1", "invalid maintenance maintenance_item: x1 is not a valid check id", 400},
      {"check", "0", "invalid maintenance maintenance_item: 0 is not a valid check id", 400},
      {"metric", "r", "invalid maintenance maintenance_item: r is an invalid event criteria id", 400},
      {"metric", "c_cpu", "invalid maintenance maintenance_item: c_cpu contains an invalid check id", 400},
      {"account", "a", "invalid maintenance maintenance_item: a is not a valid account id", 400},
      {"tag", "x", "invalid maintenance maintenance_type: tag", 400},
      {"", "x", "invalid maintenance maintenance_type: ", 400},
      {"host", "", "invalid maintenance maintenance_item: value must not be nil or empty", 400},
  };
  for (const auto& r : refused) {
    auto saved = Save(New(r.type, r.item));
    ASSERT_FALSE(saved.has_value()) << r.type << " " << r.item;
    EXPECT_EQ(saved.error().Msg, r.message) << r.type << " " << r.item;
    EXPECT_EQ(saved.error().Status, r.status) << r.type << " " << r.item;
  }
  // The type is left unset here, unlike the empty string in the table above, and the two get
  // different messages.
  Maintenance untyped{.MaintenanceItem = "web1", .Priorities = {1}};
  EXPECT_EQ(Save(untyped).error().Msg, "invalid maintenance maintenance_type: value must not be nil or empty");
  // Still six, so none of the refused saves left a row behind.
  EXPECT_EQ(Count(), "6");
}

// Two conditions must hold together to reach another account: the configured super user id and the
// full set of permission bits. Each is tried without the other.
TEST_F(MaintenanceDBTest, OnlyTheSuperUserReachesOtherAccountsItems) {
  // An account admin holds every bit, yet stays inside the account.
  auto admin = Caller(1, request::PermSuper, 7);
  EXPECT_EQ(Save(New("host", "db2"), admin).error().Msg, "host not found");
  EXPECT_EQ(Save(New("account", "2"), admin).error().Status, 403);

  // The same account and bits as the admin above; the user id is the one difference.
  auto super = Caller(1, request::PermSuper, kSuperUser);
  for (const auto& [type, item] : std::vector<std::pair<std::string, std::string>>{
           {"host", "db2"}, {"check", "22"}, {"metric", "22_cpu"}, {"account", "2"}}) {
    auto saved = Save(New(type, item), super);
    ASSERT_TRUE(saved.has_value()) << type << ": " << saved.error().Text();
    // The item belongs to account 2, but the window is stored under the caller's account.
    EXPECT_EQ(saved->AccountID, 1) << type;
  }
  // The super user's bits matter too: without all of them the lookups stay in the account.
  EXPECT_EQ(Save(New("host", "db2"), Caller(1, request::PermRead | request::PermWrite, kSuperUser)).error().Msg,
            "host not found");
}

// Covers the default times, the small leeway for a start in the past and the order of start and
// stop, then the severities.
TEST_F(MaintenanceDBTest, CreationTimesAreCheckedAndRaisedToNow) {
  const auto now = Now();
  // Saves a window on web1 with the given times; nullopt leaves a time to the store's default.
  auto at = [&](std::optional<std::int64_t> start, std::optional<std::int64_t> stop) {
    Maintenance m = New("host", "web1");
    m.StartOn = start;
    m.StopOn = stop;
    return Save(m);
  };
  auto defaulted = at(std::nullopt, std::nullopt);
  ASSERT_TRUE(defaulted.has_value());
  // The clock is read before the save, so a few seconds of difference are allowed.
  EXPECT_NEAR(*defaulted->StartOn, now, 3);
  // Without a stop the window lasts 300 seconds.
  EXPECT_EQ(*defaulted->StopOn - *defaulted->StartOn, 300);

  // One second late is within the leeway: the save succeeds and the start is moved up to the
  // current time.
  auto slightlyLate = at(now - 1, std::nullopt);
  ASSERT_TRUE(slightlyLate.has_value()) << slightlyLate.error().Text();
  EXPECT_GE(*slightlyLate->StartOn, now);
  // The default stop is worked out before the start is raised. With now = 1000 a start of 999
  // gives a stop of 1299, so the stored window is at most 299 seconds long.
  EXPECT_EQ(*slightlyLate->StopOn, now - 1 + 300);  // from the start as given

  // Thirty seconds back is beyond the leeway and is refused instead of being raised.
  EXPECT_EQ(at(now - 30, std::nullopt).error().Msg,
            "invalid maintenance start: a maintenance window cannot be created that starts before the current time");
  // An equal start and stop is refused too, so a window cannot have zero length.
  EXPECT_EQ(at(now + 60, now + 60).error().Msg,
            "invalid maintenance start/stop: the maintenance cannot stop before it has started");
  Maintenance none = New("host", "web1");
  // The record carries no default severities: an empty list is an error, and so is a list with one
  // bad value among good ones.
  none.Priorities.clear();
  EXPECT_EQ(Save(none).error().Msg, "invalid maintenance priorities: at least one severity level must be provided");
  none.Priorities = {1, 9};
  EXPECT_EQ(Save(none).error().Msg, "invalid maintenance priorities value: 9");
}

// Takes one window in each state and tries the same kinds of change on it: times, severities,
// item, notes. What is allowed shrinks as the window goes from coming to running to ended.
TEST_F(MaintenanceDBTest, UpdatesKeepTheItemAndTheRulesOfStartedAndEndedWindows) {
  const auto now = Now();
  const auto coming = AddWindow(1, "host", "web1", "{1,2}", now + 600, now + 1200);
  const auto running = AddWindow(1, "host", "web1", "{1,2}", now - 600, now + 600);
  const auto ended = AddWindow(1, "host", "web1", "{1,2}", now - 1200, now - 600, false);
  // Zero times with the inactive flag are what cancelling a coming window leaves behind, as the
  // cancel test shows.
  const auto canceled = AddWindow(1, "host", "web1", "{1,2}", 0, 0, false);

  // Sends a record that holds nothing but the id and the edit. Whatever the edit leaves unset is
  // taken from the stored window, so each check sees the effect of a single change.
  auto change = [&](std::int32_t id, auto edit) {
    Maintenance m{.MaintenanceID = id};
    edit(m);
    return Save(m);
  };
  // A coming window may move and change its severities.
  auto moved = change(coming, [&](Maintenance& m) {
    m.StartOn = now + 60;
    m.Priorities = {3};
    m.Notes = "later";
  });
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(moved->StartOn, now + 60);
  // The stop was not sent and keeps its stored value, although the start moved.
  EXPECT_EQ(moved->StopOn, now + 1200);
  EXPECT_EQ(moved->Priorities, std::vector<std::int32_t>{3});
  EXPECT_EQ(moved->MaintenanceItem, "web1");

  // The item is refused because it differs from the stored one, not because web2 is unknown: the
  // message is about altering the item and not "host not found".
  auto item = change(coming, [](Maintenance& m) { m.MaintenanceItem = "web2"; });
  EXPECT_EQ(item.error().Msg,
            "invalid maintenance maintenance_item: you cannot alter the item on which a maintenance window is set");
  EXPECT_EQ(change(coming, [](Maintenance& m) { m.MaintenanceType = "check"; }).error().Msg,
            "invalid maintenance maintenance_type: you cannot alter the item on which a maintenance window is set");

  // A running window keeps its start and severities, but may be ended now (a stop up to 2 seconds
  // back is raised to now).
  EXPECT_EQ(change(running, [&](Maintenance& m) { m.StartOn = now - 300; }).error().Msg,
            "invalid maintenance start: you cannot change the start time of a maintenance once it has started");
  // Dropping a severity counts as a change as much as adding one.
  EXPECT_EQ(change(running, [&](Maintenance& m) { m.Priorities = {1}; }).error().Msg,
            "invalid maintenance priorities: you cannot change the severieties of a maintenance once it has started");
  // The leeway counts from the save, so "a second back" is counted from a clock read just before
  // it: the steps above may take seconds on a busy machine.
  const auto endedAt = Now();
  auto stopped = change(running, [&](Maintenance& m) { m.StopOn = endedAt - 1; });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  // The stop asked for lies a second before endedAt, so reaching endedAt or later shows that it
  // was raised.
  EXPECT_GE(*stopped->StopOn, endedAt);

  // An ended window keeps its times and severities, but its notes and tags may change.
  auto noted = change(ended, [](Maintenance& m) {
    m.Notes = "post mortem";
    m.Tags = {"env:prod"};
  });
  ASSERT_TRUE(noted.has_value()) << noted.error().Text();
  EXPECT_EQ(noted->Notes, "post mortem");
  EXPECT_EQ(noted->Tags, std::vector<std::string>{"env:prod"});
  // Editing the notes does not bring the window back to life.
  EXPECT_EQ(noted->Active, false);
  // A stop in the future would reopen the window, so it is refused even though the value is valid
  // in itself.
  EXPECT_EQ(change(ended, [&](Maintenance& m) { m.StopOn = now + 60; }).error().Msg,
            "invalid maintenance start/stop: you cannot change an inactive maintenance value");
  EXPECT_EQ(change(ended, [](Maintenance& m) { m.Priorities = {1}; }).error().Msg,
            "invalid maintenance priorities: you cannot change an inactive maintenance value");

  // A window canceled before it started can never be changed.
  EXPECT_EQ(change(canceled, [](Maintenance&) {}).error().Msg, "invalid maintenance start_on: must be provided");
  // The stored zeros count as missing times. With no edit the start is reported first; once a
  // start is given, the stop is the next one missing.
  EXPECT_EQ(change(canceled, [&](Maintenance& m) { m.StartOn = now + 10; }).error().Msg,
            "invalid maintenance stop_on: must be provided");
  // With both times supplied the missing-value checks pass, and the rule for inactive windows
  // still refuses the change.
  EXPECT_EQ(change(canceled, [&](Maintenance& m) {
              m.StartOn = now + 10;
              m.StopOn = now + 20;
            }).error().Msg,
            "invalid maintenance start/stop: you cannot change an inactive maintenance value");

  // The id of another account's window creates a window of the caller's account.
  const auto foreign = AddWindow(2, "host", "db2", "{1}", now + 600, now + 1200);
  // A full record is needed here: the id finds nothing in account 1, so the save is a creation and
  // must name its own type and item.
  Maintenance m = New("host", "web1");
  m.MaintenanceID = foreign;
  auto created = Save(m);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_NE(created->MaintenanceID, foreign);
  // The other account's window must be left as it was.
  EXPECT_EQ(Side(fmt::format("SELECT maintenance_item FROM scheduled_maintenance WHERE maintenance_id = {}", foreign)),
            "db2");
}

// Cancelling keeps the row and changes its times, so the windows can still be read afterwards.
// What happens to the times depends on whether the window has started.
TEST_F(MaintenanceDBTest, CancelCutsTheTimesBackOnce) {
  const auto now = Now();
  const auto coming = AddWindow(1, "host", "web1", "{1}", now + 600, now + 1200);
  const auto running = AddWindow(1, "host", "web1", "{1}", now - 600, now + 600);
  const auto ended = AddWindow(1, "host", "web1", "{1}", now - 1200, now - 600);

  // The value_or turns a failed call into 0, so an error fails the assertion instead of being
  // dereferenced.
  ASSERT_EQ(store_->DeleteMaintenance(Caller(1), nullptr, coming).value_or(0), 1);
  auto c = store_->GetMaintenanceByID(Caller(1), nullptr, coming);
  ASSERT_TRUE(c.has_value());
  // A window that never began has no real period, so both times become 0.
  EXPECT_EQ(c->StartOn, 0);
  EXPECT_EQ(c->StopOn, 0);
  EXPECT_EQ(c->Active, false);

  ASSERT_EQ(store_->DeleteMaintenance(Caller(1), nullptr, running).value_or(0), 1);
  auto r = store_->GetMaintenanceByID(Caller(1), nullptr, running);
  // A running window keeps its true start and is cut off at the moment of the cancel, which leaves
  // a record of the time it covered.
  EXPECT_EQ(r->StartOn, now - 600);
  EXPECT_NEAR(*r->StopOn, now, 3);

  // One of these was ended by the cancel above and the other by its own stop time; both count as
  // inactive.
  for (auto id : {running, ended}) {
    EXPECT_EQ(store_->DeleteMaintenance(Caller(1), nullptr, id).error().Msg,
              "cannot cancel an already inactive maintenance window");
  }
  // For a caller from another account the window does not exist, and this is decided before its
  // state is looked at.
  EXPECT_EQ(store_->DeleteMaintenance(Caller(2), nullptr, coming).error().Msg, "maintenance not found");
}

// Six windows are stored and two are expected. The others fall out for different reasons: already
// over, inactive although still to come, cancelled with zero times, and owned by account 2.
TEST_F(MaintenanceDBTest, ListShowsRunningAndComingWindowsOnly) {
  const auto now = Now();
  const auto coming = AddWindow(1, "host", "web1", "{1}", now + 600, now + 1200);
  const auto running = AddWindow(1, "check", "11", "{1}", now - 600, now + 600);
  AddWindow(1, "host", "web1", "{1}", now - 1200, now - 600);
  AddWindow(1, "host", "web1", "{1}", now + 600, now + 1200, false);
  AddWindow(1, "host", "web1", "{1}", 0, 0, false);
  AddWindow(2, "host", "db2", "{1}", now + 600, now + 1200);

  auto list = store_->GetMaintenance(Caller(1), nullptr, *sqldb::ParseQueryRequest("order=_cid"));
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->Windows.size(), 2u);
  // The coming window was added first and is listed first, although the running one has the
  // earlier start.
  EXPECT_EQ(list->Windows[0].MaintenanceID, coming);
  EXPECT_EQ(list->Windows[1].MaintenanceID, running);
  EXPECT_FALSE(list->More);

  auto page = store_->GetMaintenance(Caller(1), nullptr, *sqldb::ParseQueryRequest("size=1"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Windows.size(), 1u);
  EXPECT_FALSE(page->More);
  // Of the two visible windows just the running one is on a check, so the search must narrow the
  // list to it.
  auto search = store_->GetMaintenance(Caller(1), nullptr, *sqldb::ParseQueryRequest("search=(type:check)"));
  ASSERT_TRUE(search.has_value()) << search.error().Text();
  ASSERT_EQ(search->Windows.size(), 1u);
  EXPECT_EQ(search->Windows[0].MaintenanceID, running);
}

}  // namespace
}  // namespace dravik::maintenance::db
