// The service over PostgreSQL: dashboards with their widgets and metric queries, widget saves and
// the metric queries they drop, and metric queries.
#include <chrono>
#include <thread>

#include "service_fixture.h"

namespace dravik::custom_dashboard {
namespace {

using namespace testing_cd;

// Runs the dashboard service against the database and checks both what it answers and which rows
// it leaves behind. A test prepares rows through the fixture or the service, calls service_ with a
// Caller that stands for an account, a user and a permission, and then looks at the result, the
// error text or the tables. Whether a metric query goes when a widget or dashboard changes turns
// on its account, its shared flag and the configurations that name it, so the tests vary these.
// The last test also runs a delete on a second thread beside an open transaction.
class DashboardServiceTest : public ServiceTest {
 protected:
  // The condition is pasted into the SQL as it stands; the default "true" counts the rows of all
  // accounts. The count comes back as text, so callers compare it with "4" and not with 4.
  std::string Queries(const std::string& where = "true") { return Count("custom_dashboard_metric_queries", where); }
  // Looks at the table directly and not through the service, so a query of another account is seen
  // too. The UUID must be in the stored spelling, lower case with hyphens.
  bool QueryExists(const std::string& uuid) { return Count("custom_dashboard_metric_queries", "query_uuid = '" + uuid + "'") != "0"; }
};

TEST_F(DashboardServiceTest, MetricQueriesThroughTheService) {
  MetricQuery m;
  // The URN prefix and the upper case are there to be normalised: the saved record must come back
  // as kQuery1, which later calls use to find the same row.
  m.QueryUUID = "URN:UUID:2A1B2C3D-0000-4000-8000-000000000001";
  m.Title = "t";
  auto saved = service_->SaveMetricQuery(Caller(), m);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->QueryUUID, kQuery1);
  // Transform was left unset, and an unset value is filled with "average". The modifier comes from
  // the caller's user, 10, and not from the record.
  EXPECT_EQ(saved->Transform, "average");
  EXPECT_EQ(saved->LastModifiedBy, "/user/10");

  // Set but empty is not the same as unset: this value gets no default and is refused. The message
  // ends right after the colon because the refused value is the empty text.
  m.Transform = "";
  auto empty = service_->SaveMetricQuery(Caller(), m);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Msg, "invalid custom_dashboard_metric_query transform: ");

  // An id that is no UUID is refused with its own message, and no level 2 line about a failed get
  // may appear in the log.
  auto notUUID = service_->GetMetricQueryByID(Caller(), "q1");
  ASSERT_FALSE(notUUID.has_value());
  EXPECT_EQ(notUUID.error().Msg, "invalid uuid: q1");
  EXPECT_FALSE(log_->Has("2 unable to get metric query"));
  // The row exists but belongs to another account, and the answer is NotFound, as for a row that
  // is absent.
  auto foreign = service_->GetMetricQueryByID(Caller(kOther, kOtherUser), kQuery1);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().CodeName, "NotFound");

  // The refusal must leave the row in place: the last delete of this test still has to find it and
  // count 1.
  auto readOnly = service_->DeleteMetricQuery(Caller(kAccount, kUser, request::PermRead), kQuery1);
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_EQ(readOnly.error().Msg, "write permission is required to perform this request");
  // Delete answers a malformed id with "not found", whereas the get above answers "invalid uuid".
  // The two texts are checked separately for that reason.
  auto bad = service_->DeleteMetricQuery(Caller(), "not-a-uuid");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "metric query not found");
  // A UUID in braces is one more accepted spelling of the row saved from the URN above.
  auto deleted = service_->DeleteMetricQuery(Caller(), "{" + kQuery1 + "}");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  EXPECT_EQ(*deleted, 1);

  auto list = service_->GetMetricQueries(Caller(), "size=x");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Msg, "invalid query size value x");
}

TEST_F(DashboardServiceTest, DashboardCarriesItsWidgetsAndTheirQueries) {
  AddDashboard(kDash1);
  AddDashboard(kDash2);
  AddQuery(kQuery1);
  AddQuery(kQuery3, kOther);
  // Two widgets draw the same query; one draws another account's query and a key that is no UUID.
  AddWidget(kWidget1, kDash1, Config(kWidget1, kDash1, {kQuery1}));
  AddWidget(kWidget2, kDash1, Config(kWidget2, kDash1, {kQuery1, kQuery3, "not-a-uuid"}));

  auto d = service_->GetCustomDashboardByID(Caller(), kDash1);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->Widgets.size(), 2u);
  // Four references come down to one record: kQuery1 is named by both widgets and is given once,
  // kQuery3 belongs to another account, and "not-a-uuid" names no row. None of the dropped ones is
  // an error.
  ASSERT_EQ(d->Metrics.size(), 1u);
  EXPECT_EQ(d->Metrics[0].QueryUUID, kQuery1);
  auto text = json::Write(d->ToJSON().value());
  // The widget is written as a JSON object inside the list and not as quoted text. Its first
  // member is custom_dashboard_uuid although Config writes widget_uuid first, so the stored text
  // is not echoed as it was.
  EXPECT_NE(text.find(R"("_widgets":[{"custom_dashboard_uuid")"), std::string::npos) << text;

  auto empty = service_->GetCustomDashboardByID(Caller(), kDash2);
  ASSERT_TRUE(empty.has_value());
  auto emptyText = json::Write(empty->ToJSON().value());
  // A dashboard without widgets writes null for both members, not an empty array. Clients see this
  // difference, so the test pins the text.
  EXPECT_NE(emptyText.find(R"("_metrics":null,"_widgets":null)"), std::string::npos) << emptyText;

  auto page = service_->GetCustomDashboards(Caller(), "size=1");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->Items.size(), 1u);
  // Two dashboards are stored, yet a page of size one is expected to report no more.
  EXPECT_FALSE(page->More);

  auto notUUID = service_->GetCustomDashboardByID(Caller(), "dash");
  ASSERT_FALSE(notUUID.has_value());
  EXPECT_EQ(notUUID.error().Msg, "invalid uuid: dash");
  auto foreign = service_->GetCustomDashboardByID(Caller(kOther, kOtherUser), kDash1);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Msg, "custom dashboard not found");

  // A widget whose metrics do not read fails the dashboard's read, the list and the delete.
  AddWidget("1a1b2c3d-0000-4000-8000-000000000009", kDash2, R"({"metrics":[7]})");
  // The three calls run in this order before the first check, because the list is built in full
  // before the loop starts. The entry 7 is a number where an object with a metric_key is expected,
  // and one such widget is enough to fail the list, although kDash1 reads well.
  for (auto failure : {service_->GetCustomDashboardByID(Caller(), kDash2).error(),
                       service_->GetCustomDashboards(Caller(), "").error(),
                       service_->DeleteCustomDashboard(Caller(), kDash2).error()}) {
    EXPECT_EQ(failure.Msg, "widget configuration contains invalid metrics value");
  }
  // The failed delete has removed neither dashboard: the configuration has to be read before its
  // queries can be dropped.
  EXPECT_EQ(Count("custom_dashboards"), "2");
}

TEST_F(DashboardServiceTest, ListKeepsTheStoredOrderOfWidgetsAndQueriesPerDashboard) {
  // Rows stored against the order of their UUIDs, two dashboards drawing one query in common and
  // one query drawn twice by a dashboard: each dashboard gets its own widgets and queries, each in
  // the order the rows were stored.
  const std::string w3 = "1a1b2c3d-0000-4000-8000-000000000003";
  AddDashboard(kDash1, kAccount, "a");
  AddDashboard(kDash2, kAccount, "b");
  // Stored as 3, 2, 1, so an answer sorted by UUID would come out as 1, 2, 3 and fail the checks
  // below.
  AddQuery(kQuery3);
  AddQuery(kQuery2);
  AddQuery(kQuery1);
  AddWidget(w3, kDash1, Config(w3, kDash1, {kQuery1, kQuery3}));
  AddWidget(kWidget2, kDash2, Config(kWidget2, kDash2, {kQuery2}));
  // The upper case text is kQuery1 again, which the widget w3 already draws. The dashboard's
  // references are thus 1, 3, 2, 1 and must give three records.
  AddWidget(kWidget1, kDash1, Config(kWidget1, kDash1, {kQuery2, "2A1B2C3D-0000-4000-8000-000000000001"}));

  // Takes a pointer to a member, so the same helper pulls CID out of widgets and QueryUUID out of
  // metric queries while keeping their order.
  auto uuids = [](const auto& records, auto field) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.*field);
    return out;
  };
  auto page = service_->GetCustomDashboards(Caller(), "");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 2u);
  // The request names no order, so the dashboards may come either way round. They are told apart
  // by CID, and the second is whichever item the first is not. Both are references into page,
  // which must stay alive and unchanged while they are used.
  const auto& first = page->Items[0].CID == "/custom_dashboard/" + kDash1 ? page->Items[0] : page->Items[1];
  const auto& second = &first == &page->Items[0] ? page->Items[1] : page->Items[0];
  EXPECT_EQ(uuids(first.Widgets, &Widget::CID),
            (std::vector<std::string>{"/custom_dashboard/widget/" + w3, "/custom_dashboard/widget/" + kWidget1}));
  // The order is that of the stored query rows (3, 2, 1), not the order in which the widgets name
  // them (1, 3, 2).
  EXPECT_EQ(uuids(first.Metrics, &MetricQuery::QueryUUID), (std::vector<std::string>{kQuery3, kQuery2, kQuery1}));
  EXPECT_EQ(uuids(second.Widgets, &Widget::CID), (std::vector<std::string>{"/custom_dashboard/widget/" + kWidget2}));
  EXPECT_EQ(uuids(second.Metrics, &MetricQuery::QueryUUID), (std::vector<std::string>{kQuery2}));

  // A dashboard read alone gives what the list gives for it.
  auto one = service_->GetCustomDashboardByID(Caller(), kDash1);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(json::Write(one->ToJSON().value()), json::Write(first.ToJSON().value()));
}

TEST_F(DashboardServiceTest, SaveCreatesMergesAndAnswersLikeAGet) {
  CustomDashboard create;
  create.Title = "ops";
  auto made = service_->SaveCustomDashboard(Caller(), create);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // Only the title was given: Active and Private take their defaults, and the creator is the
  // caller's user.
  EXPECT_EQ(made->Active, true);
  EXPECT_EQ(made->Private, false);
  EXPECT_EQ(made->CreatedBy, "/user/10");

  // An update holds just the id and the fields to change. Title is unset here and must keep "ops"
  // from the stored row, so unset means "leave alone" and not "clear".
  CustomDashboard update;
  update.CID = made->CID;
  update.Options = "{}";
  auto merged = service_->SaveCustomDashboard(Caller(), update);
  ASSERT_TRUE(merged.has_value()) << merged.error().Text();
  EXPECT_EQ(merged->Title, "ops");
  EXPECT_EQ(merged->Options, "{}");

  CustomDashboard named;
  // No dashboard was stored under this id in the test, so a save with an unknown but well-formed
  // id creates the dashboard under it instead of answering "not found".
  named.CID = "/custom_dashboard/" + kDash1;
  named.Title = "named";
  auto underID = service_->SaveCustomDashboard(Caller(), named);
  ASSERT_TRUE(underID.has_value()) << underID.error().Text();
  EXPECT_EQ(underID->CID, "/custom_dashboard/" + kDash1);

  CustomDashboard badPath;
  badPath.CID = "/custom_dashboard/nope";
  auto refused = service_->SaveCustomDashboard(Caller(), badPath);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "invalid custom_dashboard cid: /custom_dashboard/nope");
  EXPECT_TRUE(log_->Has("3 invalid custom dashboard value"));

  // User 0 counts as no user. The same record was saved at the start of the test, so the caller is
  // what gets it refused.
  auto noUser = service_->SaveCustomDashboard(Caller(kAccount, 0), create);
  ASSERT_FALSE(noUser.has_value());
  EXPECT_EQ(noUser.error().Msg, "unable to get user id from context");
}

TEST_F(DashboardServiceTest, DeleteTakesFavoritesWidgetsAndUnsharedQueries) {
  AddDashboard(kDash1);
  AddDashboard(kDash2);
  AddQuery(kQuery1);
  // The last argument marks the query as shared, which keeps it when a dashboard that draws it is
  // deleted.
  AddQuery(kQuery2, kAccount, true);
  AddQuery(kQuery3, kOther);
  AddWidget(kWidget1, kDash1, Config(kWidget1, kDash1, {kQuery1, kQuery2, kQuery3}));
  // An unshared query another dashboard also draws goes all the same.
  AddWidget(kWidget2, kDash2, Config(kWidget2, kDash2, {kQuery1}));
  Exec("INSERT INTO custom_dashboard_user_favorites (custom_dashboard_uuid, user_id) VALUES ('" + kDash1 +
       "', 10), ('" + kDash1 + "', 11), ('" + kDash2 + "', 10)");

  auto count = service_->DeleteCustomDashboard(Caller(), kDash1);
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  // The count covers the dashboard alone, though two favorites, a widget and a query went with it.
  // One favorite and one widget remain, both of kDash2.
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(Count("custom_dashboard_user_favorites"), "1");
  EXPECT_EQ(Count("custom_dashboard_widgets"), "1");
  EXPECT_FALSE(QueryExists(kQuery1));
  EXPECT_TRUE(QueryExists(kQuery2));
  EXPECT_TRUE(QueryExists(kQuery3));

  auto again = service_->DeleteCustomDashboard(Caller(), kDash1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Msg, "custom dashboard not found");
  EXPECT_EQ(again.error().CodeName, "NotFound");
}

TEST_F(DashboardServiceTest, WidgetSaveDropsOnlyUnsharedQueriesOfTheAccount) {
  AddDashboard(kDash1);
  AddDashboard(kDash2, kOther);
  const std::string kept = "2a1b2c3d-0000-4000-8000-000000000004";
  AddQuery(kQuery1);
  AddQuery(kQuery2, kAccount, true);
  AddQuery(kQuery3, kOther);
  AddQuery(kept);

  // The configuration names kQuery1 twice and another account's kQuery3. Neither stops the create;
  // they matter later, when the dropped queries are worked out from this stored list.
  auto created = service_->SaveWidget(Caller(), ReadWidget(Config(kWidget1, kDash1, {kQuery1, kQuery1, kQuery2, kQuery3, kept})));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->CID, "/custom_dashboard/widget/" + kWidget1);
  ASSERT_TRUE(created->Config->starts_with(R"({"custom_dashboard_uuid":")")) << *created->Config;

  // Refused writes remove nothing: an empty type, another account's dashboard.
  Widget emptyType = ReadWidget(
      R"({"widget_uuid":")" + kWidget1 + R"(","widget_type":"","custom_dashboard_uuid":")" + kDash1 + R"("})");
  auto refused = service_->SaveWidget(Caller(), emptyType);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "invalid custom_dashboard_widget widget_type: must be provided");
  // This configuration draws no query, so an accepted save would have dropped kQuery1 and kept.
  // All four rows still being there shows that the refusal came before any removal.
  auto moved = service_->SaveWidget(Caller(), ReadWidget(Config(kWidget1, kDash2, {})));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Msg, "custom dashboard not found");
  EXPECT_EQ(Queries(), "4");

  // Keeping only one query drops the unshared one of the account it no longer draws.
  auto updated = service_->SaveWidget(Caller(), ReadWidget(Config(kWidget1, kDash1, {kept})));
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  // The old list less the new one leaves queries 1, 2 and 3. Of these, 2 is shared and 3 belongs
  // to another account, so only 1 is removed.
  EXPECT_FALSE(QueryExists(kQuery1));
  EXPECT_TRUE(QueryExists(kQuery2));
  EXPECT_TRUE(QueryExists(kQuery3));
  EXPECT_TRUE(QueryExists(kept));

  // A body without "widget_uuid" saves the widget of the path id.
  auto byPath = service_->SaveWidget(
      Caller(), ReadWidget(R"({"widget_type":"gauge","custom_dashboard_uuid":")" + kDash1 + R"("})",
                           "/custom_dashboard/widget/" + kWidget1));
  ASSERT_TRUE(byPath.has_value()) << byPath.error().Text();
  EXPECT_EQ(byPath->WidgetType, "gauge");
  // The body has no metrics member at all, which counts as drawing nothing, so the last unshared
  // query goes too. One widget row shows that the path id updated the widget and did not create a
  // second one.
  EXPECT_FALSE(QueryExists(kept));
  EXPECT_EQ(Count("custom_dashboard_widgets"), "1");

  // ReadWidget accepts this text, so it is the save that refuses the entry without a metric_key.
  auto badMetrics = service_->SaveWidget(
      Caller(), ReadWidget(R"({"widget_type":"g","custom_dashboard_uuid":")" + kDash1 + R"(","metrics":[{}]})"));
  ASSERT_FALSE(badMetrics.has_value());
  EXPECT_EQ(badMetrics.error().Msg, "widget configuration contains invalid metric_key value");
  // Neither "w" nor "d" is a UUID; the widget's id is the one reported, as the path built from it.
  auto badID = service_->SaveWidget(Caller(), ReadWidget(R"({"widget_uuid":"w","widget_type":"g","custom_dashboard_uuid":"d"})"));
  ASSERT_FALSE(badID.has_value());
  EXPECT_EQ(badID.error().Msg, "invalid widget cid: /custom_dashboard/widget/w");
}

TEST_F(DashboardServiceTest, WidgetReadsAndDelete) {
  AddDashboard(kDash1);
  AddDashboard(kDash2, kOther);
  AddQuery(kQuery1);
  AddQuery(kQuery2, kAccount, true);
  AddWidget(kWidget1, kDash1, Config(kWidget1, kDash1, {kQuery1, kQuery2}));
  AddWidget(kWidget2, kDash2, Config(kWidget2, kDash2, {}));

  auto list = service_->GetWidgets(Caller(), "search=chart");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // Both stored widgets are of type chart, so the search alone would match two. The account
  // narrows it to one.
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(list->Items[0].CustomDashboard, "/custom_dashboard/" + kDash1);
  auto foreign = service_->GetWidgetByID(Caller(), kWidget2);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Msg, "custom dashboard widget not found");
  auto notUUID = service_->DeleteWidget(Caller(), "w");
  ASSERT_FALSE(notUUID.has_value());
  EXPECT_EQ(notUUID.error().Msg, "invalid uuid: w");

  auto count = service_->DeleteWidget(Caller(), kWidget1);
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 1);
  EXPECT_FALSE(QueryExists(kQuery1));
  EXPECT_TRUE(QueryExists(kQuery2));
}

// A delete beside a save of the widget still under way waits for it and drops the queries that
// save left the widget drawing, not the ones it drew before.
TEST_F(DashboardServiceTest, WidgetDeleteWaitsForASaveUnderWay) {
  AddDashboard(kDash1);
  AddQuery(kQuery1);
  AddQuery(kQuery2);
  AddWidget(kWidget1, kDash1, Config(kWidget1, kDash1, {kQuery1}));

  // This transaction plays the save: it locks the widget's row and changes the configuration from
  // query 1 to query 2, but leaves the change uncommitted, so another session still sees query 1.
  auto save = conn_->BeginTx(Caller());
  ASSERT_TRUE(save.has_value()) << save.error().Text();
  auto locked = store_->LockWidget(Caller(), save->get(), kWidget1);
  ASSERT_TRUE(locked.has_value() && *locked);
  auto changed = (*save)->ExecContext(Caller(), "UPDATE custom_dashboard_widgets SET config = $1 WHERE widget_uuid = $2",
                                      Config(kWidget1, kDash1, {kQuery2}), kWidget1);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();

  // Written by the deleter thread and read only after the join, so it needs no lock.
  errors::Result<std::int64_t> count = 0;
  std::jthread deleter([&] { count = service_->DeleteWidget(Caller(), kWidget1); });
  // Waits up to 500 times 10 ms, about five seconds, until some session is blocked on a lock.
  // Without it the commit could come before the delete has started, and the test would pass
  // without any waiting.
  for (int i = 0; i < 500 && Side("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The commit releases the row lock, and only then can the delete go on with the new
  // configuration.
  ASSERT_TRUE((*save)->Commit().has_value());
  deleter.join();

  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 1);
  // A delete that had kept the list from before the wait would have removed query 1 and left query
  // 2.
  EXPECT_TRUE(QueryExists(kQuery1));
  EXPECT_FALSE(QueryExists(kQuery2));
}

}  // namespace
}  // namespace dravik::custom_dashboard
