// The store's statements for dashboards, widgets and metric queries against PostgreSQL.
#include <set>

#include "fixture.h"
#include "custom_dashboard/db/uuid_text.h"
#include "sqldb/query_request.h"

namespace dravik::custom_dashboard {
namespace {

using namespace testing_cd;

class StoreTest : public CustomDashboardTest {};

TEST_F(StoreTest, MetricQuerySaveInsertsUpdatesAndCanonicalises) {
  // Any accepted form of an id the account does not have yet creates the query under its
  // canonical form; a later save in another form finds it.
  const std::string upper = "{2A1B2C3D-0000-4000-8000-0000000000AA}";
  // The id is in braces and upper case on purpose; the saved row must carry it bare and in lower
  // case. Transform, Stream and IsShared are left unset to show the defaults an insert fills in.
  db::MetricQuery m;
  m.QueryUUID = upper;
  m.Title = "cpu";
  m.Query = "q";
  auto saved = store_->SaveMetricQuery(Caller(), nullptr, m);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->QueryUUID, "2a1b2c3d-0000-4000-8000-0000000000aa");
  EXPECT_EQ(saved->Transform, "average");
  EXPECT_EQ(saved->Stream, false);
  EXPECT_EQ(saved->IsShared, false);
  // The modifying user and the account come from the request context, as m sets neither.
  EXPECT_EQ(saved->LastModifiedBy, kUser);
  EXPECT_EQ(saved->AccountID, kAccount);
  // An absent timestamp reads as 0 here and fails the check, so this covers both a missing and a
  // zero value.
  EXPECT_GT(saved->LastModifiedOn.value_or(0), 0);

  db::MetricQuery update;
  // This is the same UUID in its URN form with mixed case. If the store compared raw text it would
  // insert a second row, and the count of 1 below would fail.
  update.QueryUUID = "urn:uuid:2a1b2c3d-0000-4000-8000-0000000000AA";
  update.Units = "bytes";
  auto updated = store_->SaveMetricQuery(Caller(kAccount, kColleague), nullptr, update);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  // Fields left unset in the update keep their stored values: only Units was sent, so title and
  // query survive while LastModifiedBy moves to the new caller.
  EXPECT_EQ(updated->Title, "cpu");
  EXPECT_EQ(updated->Query, "q");
  EXPECT_EQ(updated->Units, "bytes");
  EXPECT_EQ(updated->LastModifiedBy, kColleague);
  EXPECT_EQ(Count("custom_dashboard_metric_queries"), "1");

  // A stored row without title and transform gets the empty title and "average".
  Exec("INSERT INTO custom_dashboard_metric_queries (query_uuid, account_id) VALUES ('" + kQuery1 + "', 1)");
  db::MetricQuery bare;
  bare.QueryUUID = kQuery1;
  auto filled = store_->SaveMetricQuery(Caller(), nullptr, bare);
  ASSERT_TRUE(filled.has_value()) << filled.error().Text();
  EXPECT_EQ(filled->Title, "");
  EXPECT_EQ(filled->Transform, "average");

  db::MetricQuery empty;
  // Unset and empty are different: an unset transform falls back to "average", but one explicitly
  // set to the empty string is refused.
  empty.Transform = "";
  auto refused = store_->SaveMetricQuery(Caller(), nullptr, empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "invalid custom_dashboard_metric_query transform: ");

  // The query itself is valid, so the refusal comes from the context, which has an account but no
  // user to record as the modifier.
  auto noUser = store_->SaveMetricQuery(AccountOnly(), nullptr, m);
  ASSERT_FALSE(noUser.has_value());
  EXPECT_EQ(noUser.error().Msg, "unable to get user id from context");
  EXPECT_EQ(noUser.error().CodeName, "Forbidden");
}

TEST_F(StoreTest, MetricQueryReadsAndDeletesStayInTheAccount) {
  // The three queries cover the cases the deletes must tell apart: unshared, shared, and owned by
  // another account.
  AddQuery(kQuery1);
  AddQuery(kQuery2, kAccount, true);
  AddQuery(kQuery3, kOther);

  // A query of another account and a malformed id give the same "not found", so a caller can't
  // learn that the foreign id exists.
  auto other = store_->GetMetricQueryByID(Caller(), nullptr, kQuery3);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Msg, "metric query not found");
  auto notUUID = store_->GetMetricQueryByID(Caller(), nullptr, "nope");
  ASSERT_FALSE(notUUID.has_value());
  EXPECT_EQ(notUUID.error().Msg, "metric query not found");

  // The list read skips ids it can't use instead of failing: of the four, "bad" is no UUID and
  // kQuery3 is foreign, which leaves two.
  auto some = store_->GetMetricQueriesByUUID(Caller(), nullptr, {kQuery1, "bad", kQuery3, kQuery2});
  ASSERT_TRUE(some.has_value()) << some.error().Text();
  EXPECT_EQ(some->size(), 2u);

  // The list deletes only the unshared queries of the account.
  auto dropped = store_->DeleteMetricQueries(Caller(), nullptr, {kQuery1, kQuery2, kQuery3, "bad"});
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
  // Of the three real queries only kQuery1 is both unshared and in the account, so one row goes
  // and two remain.
  EXPECT_EQ(*dropped, 1);
  EXPECT_EQ(Count("custom_dashboard_metric_queries"), "2");
  // The single delete takes a shared one too.
  auto one = store_->DeleteMetricQuery(Caller(), nullptr, kQuery2);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(*one, 1);
  // A malformed id is an error in this single delete, whereas the list delete above just passes
  // over it.
  auto gone = store_->DeleteMetricQuery(Caller(), nullptr, "not-a-uuid");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Msg, "metric query not found");
  // The other account's query has survived both deletes.
  EXPECT_EQ(Count("custom_dashboard_metric_queries", "account_id = 2"), "1");
}

TEST_F(StoreTest, ListsPageWithTheMoreFlag) {
  // Three dashboards titled t0 to t2 and three queries go into the account. The extra dashboard in
  // the other account must not show up in the row counts or the flag below.
  for (int i = 0; i < 3; ++i) {
    AddDashboard(fmt::format("0a1b2c3d-0000-4000-8000-00000000010{}", i), kAccount, fmt::format("t{}", i));
    AddQuery(fmt::format("2a1b2c3d-0000-4000-8000-00000000010{}", i));
  }
  AddDashboard(kDash2, kOther);
  // With three rows stored, size=2 leaves one over and sets the flag, while size=3 or no size
  // returns them all and doesn't. A page of size 1 is expected to report false even though rows
  // remain.
  struct Case {
    std::string query;
    std::size_t rows;
    bool more;
  } cases[] = {{"size=1", 1, false}, {"size=2", 2, true}, {"size=3", 3, false}, {"", 3, false}};
  // Both lists must page alike, so each case runs against dashboards and metric queries with the
  // same parsed request.
  for (const auto& c : cases) {
    auto req = sqldb::ParseQueryRequest(c.query);
    ASSERT_TRUE(req.has_value());
    auto boards = store_->GetCustomDashboards(Caller(), nullptr, *req);
    ASSERT_TRUE(boards.has_value()) << boards.error().Text();
    EXPECT_EQ(boards->Items.size(), c.rows) << c.query;
    EXPECT_EQ(boards->More, c.more) << c.query;
    auto queries = store_->GetMetricQueries(Caller(), nullptr, *req);
    ASSERT_TRUE(queries.has_value()) << queries.error().Text();
    EXPECT_EQ(queries->Items.size(), c.rows) << c.query;
    EXPECT_EQ(queries->More, c.more) << c.query;
  }
  auto byTitle = store_->GetCustomDashboards(Caller(), nullptr, *sqldb::ParseQueryRequest("search=t1"));
  ASSERT_TRUE(byTitle.has_value()) << byTitle.error().Text();
  ASSERT_EQ(byTitle->Items.size(), 1u);
  EXPECT_EQ(byTitle->Items[0].Title, "t1");
  // The filter takes the dashboard's path form rather than a bare UUID. The id ending in 102 is
  // the one the loop created for i = 2.
  auto byCID = store_->GetCustomDashboards(
      Caller(), nullptr, *sqldb::ParseQueryRequest("f__cid=/custom_dashboard/0a1b2c3d-0000-4000-8000-000000000102"));
  ASSERT_TRUE(byCID.has_value()) << byCID.error().Text();
  ASSERT_EQ(byCID->Items.size(), 1u);
  // The parser accepts the unknown order field; it is the list call that rejects it.
  auto badOrder = store_->GetCustomDashboards(Caller(), nullptr, *sqldb::ParseQueryRequest("order=nope"));
  ASSERT_FALSE(badOrder.has_value());
  EXPECT_EQ(badOrder.error().Msg, "unable to parse query order value: nope");
}

TEST_F(StoreTest, DashboardSaveInsertsAndMerges) {
  // With no UUID given, the store generates one. Title and tabs are the only inputs, so the active
  // and private flags checked below are defaults.
  db::CustomDashboard d;
  d.Title = "ops";
  d.Tabs = "[1]";
  auto created = store_->SaveCustomDashboard(Caller(), nullptr, d);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_TRUE(db::IsUUID(created->CustomDashboardUUID));
  EXPECT_EQ(created->IsActive, true);
  EXPECT_EQ(created->IsPrivate, false);
  EXPECT_EQ(created->CreatedBy, kUser);
  EXPECT_EQ(created->Tabs, "[1]");
  // An omitted field stays absent instead of turning into empty text.
  EXPECT_FALSE(created->Options.has_value());

  // Only the id and one flag are sent. The merge must keep title and tabs, and CreatedBy must stay
  // with the first user while LastModifiedBy changes.
  db::CustomDashboard change;
  change.CustomDashboardUUID = created->CustomDashboardUUID;
  change.IsPrivate = true;
  auto updated = store_->SaveCustomDashboard(Caller(kAccount, kColleague), nullptr, change);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->Title, "ops");
  EXPECT_EQ(updated->Tabs, "[1]");
  EXPECT_EQ(updated->IsPrivate, true);
  EXPECT_EQ(updated->CreatedBy, kUser);
  EXPECT_EQ(updated->LastModifiedBy, kColleague);

  // An id the account does not have creates the dashboard under it, and needs a title.
  db::CustomDashboard named;
  // The title is required because this id has no stored row to merge it from. The update above
  // could leave it out.
  named.CustomDashboardUUID = kDash1;
  auto untitled = store_->SaveCustomDashboard(Caller(), nullptr, named);
  ASSERT_FALSE(untitled.has_value());
  EXPECT_EQ(untitled.error().Msg, "invalid custom_dashboard title: must be provided");
  named.Title = "x";
  auto made = store_->SaveCustomDashboard(Caller(), nullptr, named);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(made->CustomDashboardUUID, kDash1);

  // Another account's dashboard is not found through this account.
  auto foreign = store_->GetCustomDashboardByID(Caller(kOther, kOtherUser), nullptr, kDash1);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Msg, "custom dashboard not found");
  EXPECT_EQ(foreign.error().CodeName, "NotFound");
  // Saved through another account, that UUID gives a dashboard of its own under a new UUID.
  named.Title = "theirs";
  // kDash1 is already taken by the first account, so the store can neither reuse the UUID nor
  // update that row.
  auto theirs = store_->SaveCustomDashboard(Caller(kOther, kOtherUser), nullptr, named);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  EXPECT_NE(theirs->CustomDashboardUUID, kDash1);
  EXPECT_EQ(theirs->AccountID, kOther);
  // Reading through the first account shows its title is still "x" and not "theirs", so the
  // foreign save left the row alone.
  EXPECT_EQ(store_->GetCustomDashboardByID(Caller(), nullptr, kDash1)->Title, "x");
}

TEST_F(StoreTest, WidgetSaveNeedsADashboardOfTheAccount) {
  AddDashboard(kDash1);
  AddDashboard(kDash2, kOther);
  // The same widget is reused through the test with only its ids changed, so each outcome depends
  // on the dashboard, the widget UUID and the calling account.
  db::Widget w;
  w.CustomDashboardUUID = kDash2;
  w.WidgetType = "chart";
  w.Config = "{}";
  auto foreign = store_->SaveWidget(Caller(), nullptr, w);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Msg, "custom dashboard not found");
  // The refusal must come with nothing written: no widget may be left under a dashboard the caller
  // doesn't own.
  EXPECT_EQ(Count("custom_dashboard_widgets"), "0");

  w.CustomDashboardUUID = kDash1;
  w.WidgetUUID = kWidget1;
  auto saved = store_->SaveWidget(Caller(), nullptr, w);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->WidgetUUID, kWidget1);
  EXPECT_EQ(saved->CustomDashboardUUID, kDash1);

  // Another account can neither read it nor take it over: its save under that UUID makes a widget
  // of its own under a new UUID, which the configuration names.
  auto other = store_->GetWidgetByID(Caller(kOther, kOtherUser), nullptr, kWidget1);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Msg, "custom dashboard widget not found");
  // The widget still carries kWidget1, but its dashboard now belongs to the calling account. That
  // gets it past the dashboard check and on to the clash over the widget UUID.
  w.CustomDashboardUUID = kDash2;
  auto hijack = store_->SaveWidget(Caller(kOther, kOtherUser), nullptr, w);
  ASSERT_TRUE(hijack.has_value()) << hijack.error().Text();
  EXPECT_NE(hijack->WidgetUUID, kWidget1);
  // The configuration sent was "{}"; the store adds the new UUID to it, so the two can't disagree.
  EXPECT_EQ(hijack->Config, R"({"widget_uuid":")" + hijack->WidgetUUID + R"("})");
  // Plain SQL reads the original row without any account filter, proving it still hangs on kDash1.
  EXPECT_EQ(Side("SELECT custom_dashboard_uuid FROM custom_dashboard_widgets WHERE widget_uuid = '" + kWidget1 + "'"),
            kDash1);

  // The widget exists with a type, yet an explicitly empty type is refused and not treated as
  // "keep the stored one".
  db::Widget emptyType;
  emptyType.WidgetUUID = kWidget1;
  emptyType.CustomDashboardUUID = kDash1;
  emptyType.WidgetType = "";
  auto refused = store_->SaveWidget(Caller(), nullptr, emptyType);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "invalid custom_dashboard_widget widget_type: must be provided");
}

TEST_F(StoreTest, DeletesTakeTheirUnsharedQueriesAlong) {
  AddDashboard(kDash1);
  AddWidget(kWidget1, kDash1, "{}");
  AddWidget(kWidget2, kDash1, "{}");
  AddQuery(kQuery1);
  AddQuery(kQuery2, kAccount, true);
  AddQuery(kQuery3, kOther);
  // Favorites of two users are stored, so the dashboard delete has to clear them for everyone and
  // not just for the caller.
  Exec("INSERT INTO custom_dashboard_user_favorites (custom_dashboard_uuid, user_id) VALUES ('" + kDash1 +
       "', 10), ('" + kDash1 + "', 11)");

  // The result counts the widget alone. Of the queries passed along only kQuery1 is unshared and
  // in the account, so three become two.
  auto widget = store_->DeleteWidget(Caller(), nullptr, kWidget1, kDash1, {kQuery1, kQuery2, kQuery3});
  ASSERT_TRUE(widget.has_value()) << widget.error().Text();
  EXPECT_EQ(*widget, 1);
  EXPECT_EQ(Count("custom_dashboard_metric_queries"), "2");
  // The widget delete removed this query; it is put back so that the dashboard delete also has one
  // to take along.
  AddQuery(kQuery1);

  auto board = store_->DeleteCustomDashboard(Caller(), nullptr, kDash1, {kQuery1, kQuery2, kQuery3});
  ASSERT_TRUE(board.has_value()) << board.error().Text();
  // The count is again just the dashboard, although its remaining widget and both favorites go
  // too.
  EXPECT_EQ(*board, 1);
  EXPECT_EQ(Count("custom_dashboards"), "0");
  EXPECT_EQ(Count("custom_dashboard_widgets"), "0");
  EXPECT_EQ(Count("custom_dashboard_user_favorites"), "0");
  // With two rows left, min and max name both of them. A single row would give the same text
  // twice, collapse to one set element and fail the comparison.
  std::set<std::string> left{Side("SELECT min(query_uuid::text) FROM custom_dashboard_metric_queries"),
                             Side("SELECT max(query_uuid::text) FROM custom_dashboard_metric_queries")};
  EXPECT_EQ(left, (std::set<std::string>{kQuery2, kQuery3}));

  // A malformed id here gives zero deleted rows and no error, unlike DeleteMetricQuery.
  auto none = store_->DeleteCustomDashboard(Caller(), nullptr, "not-a-uuid", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace dravik::custom_dashboard
