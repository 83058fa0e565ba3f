// The custom dashboard routes: the dispatch table with its fall-through paths, user selectors,
// the three favourite-delete forms, reader refusals and the answers, with a recording service in
// the factory's place; then one round over the real service.
#include <gtest/gtest.h>


#include "alert/routes/alerting_routes_fixture.h"
#include "call_recorder.h"
#include "server/routes/custom_dashboard.h"

namespace dravik::server {
namespace {

namespace cd = custom_dashboard;
using Ctx = request::Context;

// Drives the dashboard, widget, metric query, user default and favourite routes through one table
// of requests, and compares the status, the operation reached and the message. A recorder stands
// behind the factory for that table, so the rows test routing and argument parsing without stored
// data. Its notes accumulate until taken, which is why the loop takes them after each request. The
// last test goes through the real service, where a board has to exist before its widget can be
// attached and removing the board takes the widget along.
constexpr const char* kBoard = "2a1b2c3d-0000-4000-8000-00000000000b";
constexpr const char* kWidget = "2a1b2c3d-0000-4000-8000-00000000000c";

// Prints an absent value as "-", so that it can be told from a present but empty string in the
// recorded call.
std::string opt(const std::optional<std::string>& v) { return v.value_or("-"); }

// Records each operation with the arguments the handler handed on.
class RecordingDashboards final : public CustomDashboardService, public testing_routes::CallRecorder {
 public:
  errors::Result<std::int64_t> DeleteCustomDashboard(const Ctx&, std::string_view id) override {
    // The comma operator records first and then yields the 1. The five delete operations return 1
    // to 5, so the number in an answer tells which of them ran.
    return record("DeleteCustomDashboard " + std::string(id)), 1;
  }
  errors::Result<std::int64_t> DeleteMetricQuery(const Ctx&, std::string_view id) override {
    return record("DeleteMetricQuery " + std::string(id)), 2;
  }
  errors::Result<std::int64_t> DeleteUserDefault(const Ctx&, std::int32_t user) override {
    return record("DeleteUserDefault " + std::to_string(user)), 3;
  }
  errors::Result<std::int64_t> DeleteUserFavorite(const Ctx&, std::int32_t user, std::optional<std::int32_t> legacy,
                                                  const std::optional<std::string>& custom,
                                                  const std::optional<std::string>& check) override {
    // The selectors keep fixed places after the user: legacy id, custom dashboard, check. "7 12 -
    // -" is a legacy delete for user 7, and "7 - - c/d" is one by check id.
    return record(fmt::format("DeleteUserFavorite {} {} {} {}", user, legacy ? std::to_string(*legacy) : "-",
                              opt(custom), opt(check))),
           4;
  }
  errors::Result<std::int64_t> DeleteWidget(const Ctx&, std::string_view id) override {
    return record("DeleteWidget " + std::string(id)), 5;
  }
  errors::Result<cd::CustomDashboard> GetCustomDashboardByID(const Ctx&, std::string_view id) override {
    return record("GetCustomDashboardByID " + std::string(id)), cd::CustomDashboard{};
  }
  errors::Result<Page<cd::CustomDashboard>> GetCustomDashboards(const Ctx&, std::string_view q) override {
    // Only the exact query "more" sets the flag that the answer turns into the more-items header.
    return record("GetCustomDashboards " + std::string(q)), Page<cd::CustomDashboard>{.More = q == "more"};
  }
  errors::Result<Page<cd::MetricQuery>> GetMetricQueries(const Ctx&, std::string_view q) override {
    return record("GetMetricQueries " + std::string(q)), Page<cd::MetricQuery>{};
  }
  errors::Result<cd::MetricQuery> GetMetricQueryByID(const Ctx&, std::string_view id) override {
    return record("GetMetricQueryByID " + std::string(id)), cd::MetricQuery{};
  }
  errors::Result<cd::UserDefault> GetUserDefault(const Ctx&, std::int32_t user) override {
    return record("GetUserDefault " + std::to_string(user)), cd::UserDefault{};
  }
  errors::Result<std::vector<cd::UserFavorite>> GetUserFavorites(const Ctx&, std::int32_t user) override {
    return record("GetUserFavorites " + std::to_string(user)), std::vector<cd::UserFavorite>{};
  }
  errors::Result<cd::Widget> GetWidgetByID(const Ctx&, std::string_view id) override {
    // Config is given JSON text for an empty object instead of being left at its default.
    return record("GetWidgetByID " + std::string(id)), cd::Widget{.Config = "{}"};
  }
  errors::Result<Page<cd::Widget>> GetWidgets(const Ctx&, std::string_view q) override {
    return record("GetWidgets " + std::string(q)), Page<cd::Widget>{};
  }
  errors::Result<cd::CustomDashboard> SaveCustomDashboard(const Ctx&, const cd::CustomDashboard& d) override {
    // The CID comes before the title, so a POST whose _cid was dropped shows as two spaces:
    // "SaveCustomDashboard  t".
    return record("SaveCustomDashboard " + d.CID + " " + opt(d.Title)), d;
  }
  errors::Result<cd::MetricQuery> SaveMetricQuery(const Ctx&, const cd::MetricQuery& q) override {
    // Records the UUID alone, which is enough to see whether the path's id or the body's won.
    return record("SaveMetricQuery " + q.QueryUUID), q;
  }
  errors::Result<cd::UserDefault> SaveUserDefault(const Ctx&, const cd::UserDefault& u) override {
    // The user reference is recorded as it arrived: "/user/current" has not been turned into a
    // number by the time the service gets it.
    return record("SaveUserDefault " + u.User), u;
  }
  errors::Result<cd::UserFavorite> SaveUserFavorite(const Ctx&, const cd::UserFavorite& f) override {
    return record("SaveUserFavorite " + f.User), f;
  }
  errors::Result<cd::Widget> SaveWidget(const Ctx&, const cd::Widget& w) override {
    return record("SaveWidget " + w.CID), w;
  }

};

class CustomDashboardRoutesTest : public testing_alerting_routes::AlertingRoutesTest {};

// Every row is sent with the writer's token, so the refusals in the table come from the path, the
// method or the body and not from the caller's role.
TEST_F(CustomDashboardRoutesTest, DispatchArgumentsAndAnswers) {
  auto recorder = std::make_shared<RecordingDashboards>();
  const auto real = getCustomDashboardService;
  // The lambda holds its own reference to the recorder, which therefore lives for as long as this
  // factory is installed.
  getCustomDashboardService = [recorder](Server&) { return recorder; };
  Start();
  // The writer's numeric id is what "current" in a path should resolve to, so the expected calls
  // are built from it.
  const std::string board = kBoard, widget = kWidget, writer = std::to_string(writer_);
  // Carries both the widget type and the board's UUID; the row that leaves out widget_type is
  // refused with 400.
  const std::string widgetBody = R"({"widget_type":"chart","custom_dashboard_uuid":")" + board + R"("})";
  // Ids are decoded twice: "%2541" becomes "%41" and then "A". Method names are case-sensitive, so
  // "get" finds no route. A path that fits no narrower route for its method is taken as a
  // dashboard id, slashes included: DELETE on "user_default/" asks for the dashboard
  // "user_default/". A check id may hold slashes too, as "c/d" does. User ids must be positive and
  // fit 32 bits, so 0, -3 and 2147483648 are refused with the text that was sent.
  struct Case {
    // The path includes the query string, and the body is empty for the requests that send none.
    std::string method, path, body;
    long status;
    std::string call;     // the operation and its arguments; empty: none
    std::string message;  // the failure's message, when not 200
  } cases[] = {
      // Dashboards.
      {"GET", "/custom_dashboard", "", 200, "GetCustomDashboards ", ""},
      {"GET", "/custom_dashboard/?size=2", "", 200, "GetCustomDashboards size=2", ""},
      {"GET", "/custom_dashboard/abc", "", 200, "GetCustomDashboardByID abc", ""},
      {"GET", "/custom_dashboard/%2541", "", 200, "GetCustomDashboardByID A", ""},
      {"POST", "/custom_dashboard/", R"({"title":"t","_cid":"/custom_dashboard/)" + board + R"("})", 200,
       "SaveCustomDashboard  t", ""},
      {"PUT", "/custom_dashboard/" + board, R"({"_cid":"/custom_dashboard/other"})", 200,
       "SaveCustomDashboard /custom_dashboard/" + board + " -", ""},
      {"DELETE", "/custom_dashboard/" + board, "", 200, "DeleteCustomDashboard " + board, ""},
      // Widgets: the PUT's path id seeds the record unless the body names its own.
      {"GET", "/custom_dashboard/widget", "", 200, "GetWidgets ", ""},
      {"GET", "/custom_dashboard/widget/", "", 200, "GetWidgets ", ""},
      {"GET", "/custom_dashboard/widget/abc", "", 200, "GetWidgetByID abc", ""},
      {"PUT", "/custom_dashboard/widget/" + widget, widgetBody, 200, "SaveWidget /custom_dashboard/widget/" + widget, ""},
      {"DELETE", "/custom_dashboard/widget/" + widget, "", 200, "DeleteWidget " + widget, ""},
      {"POST", "/custom_dashboard/widget", R"({"custom_dashboard_uuid":"x"})", 400, "",
       "widget config does not contain widget_type property"},
      {"POST", "/custom_dashboard/widget", "[1]", 400, "",
       "unable to decode request JSON: cannot read array into a widget configuration"},
      // Metric queries: the path's id replaces the body's.
      {"GET", "/custom_dashboard/metric_query/", "", 200, "GetMetricQueries ", ""},
      {"GET", "/custom_dashboard/metric_query/q1", "", 200, "GetMetricQueryByID q1", ""},
      {"POST", "/custom_dashboard/metric_query", R"({"query_uuid":"q9"})", 200, "SaveMetricQuery ", ""},
      {"PUT", "/custom_dashboard/metric_query/q1", R"({"query_uuid":"q9"})", 200, "SaveMetricQuery q1", ""},
      {"DELETE", "/custom_dashboard/metric_query/q1", "", 200, "DeleteMetricQuery q1", ""},
      // User defaults and their selectors.
      {"GET", "/custom_dashboard/user_default/current", "", 200, "GetUserDefault " + writer, ""},
      {"GET", "/custom_dashboard/user_default/7", "", 200, "GetUserDefault 7", ""},
      {"GET", "/custom_dashboard/user_default/0", "", 400, "", "invalid user id value 0"},
      {"GET", "/custom_dashboard/user_default/-3", "", 400, "", "invalid user id value -3"},
      {"GET", "/custom_dashboard/user_default/2147483648", "", 400, "", "invalid user id value 2147483648"},
      {"POST", "/custom_dashboard/user_default", R"({"user":"/user/current"})", 200, "SaveUserDefault /user/current", ""},
      {"PUT", "/custom_dashboard/user_default/", R"({"user":"/user/7"})", 200, "SaveUserDefault /user/7", ""},
      {"DELETE", "/custom_dashboard/user_default/9", "", 200, "DeleteUserDefault 9", ""},
      // Favourites and the three delete forms.
      {"GET", "/custom_dashboard/user_favorite/current", "", 200, "GetUserFavorites " + writer, ""},
      {"POST", "/custom_dashboard/user_favorite/", R"({"user":"/user/7"})", 200, "SaveUserFavorite /user/7", ""},
      {"PUT", "/custom_dashboard/user_favorite", R"({"user":"/user/8"})", 200, "SaveUserFavorite /user/8", ""},
      {"DELETE", "/custom_dashboard/user_favorite/current/" + board, "", 200,
       "DeleteUserFavorite " + writer + " - " + board + " -", ""},
      {"DELETE", "/custom_dashboard/user_favorite/dashboard/7/12", "", 200, "DeleteUserFavorite 7 12 - -", ""},
      {"DELETE", "/custom_dashboard/user_favorite/service_dashboard/7/c/d", "", 200, "DeleteUserFavorite 7 - - c/d", ""},
      {"DELETE", "/custom_dashboard/user_favorite/dashboard/7/x", "", 400, "", "invalid dashboard id value x"},
      {"DELETE", "/custom_dashboard/user_favorite/7", "", 400, "",
       "invalid user and custom dashboard id values /custom_dashboard/user_favorite/7"},
      {"DELETE", "/custom_dashboard/user_favorite/x/" + board, "", 400, "", "invalid user id value x"},
      // Fall-through to the dashboard routes.
      {"GET", "/custom_dashboard/user_default", "", 200, "GetCustomDashboardByID user_default", ""},
      {"DELETE", "/custom_dashboard/user_default/", "", 200, "DeleteCustomDashboard user_default/", ""},
      {"PUT", "/custom_dashboard/widget", "{}", 200, "SaveCustomDashboard /custom_dashboard/widget -", ""},
      {"PUT", "/custom_dashboard/user_default/5", "{}", 200, "SaveCustomDashboard /custom_dashboard/user_default/5 -", ""},
      // Nothing takes these.
      {"POST", "/custom_dashboard/abc", "{}", 404, "", ""},
      {"DELETE", "/custom_dashboard/", "", 404, "", ""},
      {"PUT", "/custom_dashboard", "{}", 404, "", ""},
      {"PATCH", "/custom_dashboard/" + board, "{}", 404, "", ""},
      {"get", "/custom_dashboard", "", 404, "", ""},
      {"GET", "/custom_dashboards", "", 404, "", ""},
      // Bodies.
      {"POST", "/custom_dashboard", "", 400, "", ""},
      {"POST", "/custom_dashboard", "null", 400, "", "unable to decode request JSON: null"},
      {"POST", "/custom_dashboard/user_default", "null", 400, "", "unable to decode request JSON: null"},
      {"POST", "/custom_dashboard", R"({"title":5})", 400, "", ""},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, writerToken_, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    // Taking the note here empties the recorder for the next row. For a 400 or 404 row the
    // expected text is empty, which shows that the service was not asked.
    EXPECT_EQ(recorder->Take(), c.call) << c.method << " " << c.path;
    // Messages are compared for 400 answers only; a 404 row is settled by its status and by the
    // empty call.
    if (c.status == 400) {
      // An empty message in a 400 row means a body that could not be decoded. The parser's wording
      // is not pinned down, only the prefix in front of it.
      if (c.message.empty()) {
        EXPECT_TRUE(Message(a).starts_with("unable to decode request JSON: ")) << c.body << ": " << a.body;
      } else {
        EXPECT_EQ(Message(a), c.message) << c.method << " " << c.path;
      }
    }
  }
  auto more = Call("GET", "/custom_dashboard?more", readerToken_);
  // The recorder's page has no items, and the list is still written as an array with a newline
  // after it, not as null.
  EXPECT_EQ(more.body, "[]\n");
  EXPECT_EQ(more.Header("x-qorvanta-more-items"), "true");
  // Favourites come back as a plain vector with no flag for further items, so this answer has no
  // such header.
  EXPECT_EQ(Call("GET", "/custom_dashboard/user_favorite/7", readerToken_).Header("x-qorvanta-more-items"), "");
  // The numbers come from the recorder and not from the path: user_default/3 answers 3 because
  // DeleteUserDefault returns 3, while user_favorite/3/x answers 4.
  struct Deleted {
    std::string path, body;
  } deleted[] = {
      {"/custom_dashboard/x", R"({"message":"custom dashboards deleted","number":1,"type":"delete"})"},
      {"/custom_dashboard/widget/x", R"({"message":"custom dashboard widget deleted","number":5,"type":"delete"})"},
      {"/custom_dashboard/metric_query/x",
       R"({"message":"custom dashboard metric query deleted","number":2,"type":"delete"})"},
      {"/custom_dashboard/user_default/3", R"({"message":"dashboard user default deleted","number":3,"type":"delete"})"},
      {"/custom_dashboard/user_favorite/3/x",
       R"({"message":"custom dashboard user favorite deleted","number":4,"type":"delete"})"},
  };
  // Compares the whole text, so key order and the closing newline count as well. These calls pile
  // up in the recorder and are thrown away afterwards.
  for (const auto& d : deleted) EXPECT_EQ(Call("DELETE", d.path, writerToken_).body, d.body + "\n") << d.path;
  (void)recorder->Take();

  // A factory that yields a null service must lead to 503. The swap happens after Start and still
  // takes effect, so the handler does not hold on to the service it got earlier.
  getCustomDashboardService = [](Server&) { return std::shared_ptr<CustomDashboardService>(); };
  EXPECT_EQ(Call("GET", "/custom_dashboard", readerToken_).status, 503);
  // Puts the real factory back; the next test in this suite depends on it.
  getCustomDashboardService = real;
}

// Follows one board through its life, with the writer, a reader of the same data and a stranger
// taking turns.
TEST_F(CustomDashboardRoutesTest, ADashboardWithAWidgetOverTheRealService) {
  Start();
  auto created = Call("POST", "/custom_dashboard", writerToken_, R"({"title":"board"})");
  // An ASSERT, because the id used in the rest of the test is read from this answer.
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string cid = Body(created)["_cid"];
  // "/custom_dashboard/" is 18 characters long, so what remains is the bare UUID that a widget
  // body expects.
  const std::string uuid = cid.substr(18);
  // PUT with a UUID chosen by the caller creates the widget; no POST comes first.
  auto widget = Call("PUT", "/custom_dashboard/widget/" + std::string(kWidget), writerToken_,
                     R"({"widget_type":"chart","custom_dashboard_uuid":")" + uuid + R"("})");
  ASSERT_EQ(widget.status, 200) << widget.body;
  EXPECT_EQ(Body(widget)["widget_uuid"], kWidget);
  auto read = Call("GET", cid, readerToken_);
  ASSERT_EQ(read.status, 200) << read.body;
  // Reading the board brings its widgets along under _widgets, which shows that the UUID in the
  // widget's body tied the two together.
  EXPECT_EQ(Body(read)["_widgets"].size(), 1u);
  // The stranger gets 404, as for a board that does not exist; the reader, who may see the board,
  // gets 403 for the delete.
  EXPECT_EQ(Call("GET", cid, strangerToken_).status, 404);
  EXPECT_EQ(Call("DELETE", cid, readerToken_).status, 403);
  // A user without favourites gets an empty array and not a 404.
  EXPECT_EQ(Body(Call("GET", "/custom_dashboard/user_favorite/current", readerToken_)), json::Value::array());
  auto removed = Call("DELETE", cid, writerToken_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The number counts the board alone, although its widget goes with it.
  EXPECT_EQ(Body(removed)["number"], 1);
  // The widget was never deleted by name, so a 404 here shows that it went with its board.
  EXPECT_EQ(Call("GET", "/custom_dashboard/widget/" + std::string(kWidget), readerToken_).status, 404);
}

}  // namespace
}  // namespace dravik::server
