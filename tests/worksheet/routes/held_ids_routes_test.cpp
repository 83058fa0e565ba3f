// Saves that take an id or UUID the caller chose, given one that another account holds: each
// answers the caller's own record, under a new id where all accounts share the ids, and the other
// account's record stays as it was.
#include <gtest/gtest.h>

#include "alert/routes/alerting_routes_fixture.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

// Has one account create five records, then lets a second account PUT to those same paths. The
// first account's answers are captured before the second one saves and compared again at the end,
// so a change to its records shows up as a difference in text. Between the two, the second
// account's copies are read back under the ids its saves returned.
class HeldIDsRoutesTest : public testing_alerting_routes::AlertingRoutesTest {
 protected:
  // Sends a request that must succeed and returns the id found under idKey. A failure is noted and
  // gives an empty string without parsing the body. It uses EXPECT because gtest's ASSERT macros
  // need a function that returns void, so callers have to check the result themselves.
  std::string Created(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body, const std::string& idKey) {
    auto a = Call(method, path, token, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body;
    return a.status == 200 ? Body(a)[idKey].get<std::string>() : std::string();
  }
};

TEST_F(HeldIDsRoutesTest, AnotherAccountsIDsInSaves) {
  Start();
  // New UUIDs on each run keep rows left by an earlier run from colliding with these.
  const std::string board = toolkit::NewUUID(), widget = toolkit::NewUUID(), query = toolkit::NewUUID();
  // A fragment without braces, joined behind a title to make a full body.
  const std::string annotation = R"("category":"c","start":100,"stop":200)";
  const auto widgetOf = [](const std::string& dashboard, const std::string& title) {
    return R"({"widget_type":"chart","custom_dashboard_uuid":")" + dashboard + R"(","title":")" + title + R"("})";
  };
  // The other account's records, two of them under UUIDs of its own choosing.
  ASSERT_EQ(Created("PUT", "/custom_dashboard/" + board, strangerToken_, R"({"title":"theirs"})", "_cid"),
            "/custom_dashboard/" + board);
  ASSERT_EQ(Created("PUT", "/custom_dashboard/widget/" + widget, strangerToken_, widgetOf(board, "theirs"),
                    "widget_uuid"),
            widget);
  ASSERT_EQ(Created("PUT", "/custom_dashboard/metric_query/" + query, strangerToken_, R"({"title":"theirs"})",
                    "query_uuid"),
            query);
  // The worksheet and the annotation are created with POST, so their ids are assigned by the
  // server; the three records above use the UUIDs picked here.
  const std::string sheet = Created("POST", "/worksheet", strangerToken_, R"({"title":"theirs"})", "_cid");
  const std::string note =
      Created("POST", "/annotation", strangerToken_, R"({"title":"theirs",)" + annotation + "}", "_cid");
  // The second account needs a board of its own, because its widget body has to name a dashboard.
  const std::string mineCID = Created("POST", "/custom_dashboard", writerToken_, R"({"title":"mine"})", "_cid");
  // Has to come before the substr below, which would throw on the empty string that a failed
  // Created returns.
  ASSERT_TRUE(mineCID.starts_with("/custom_dashboard/")) << mineCID;
  const std::string mine = mineCID.substr(18);

  struct Case {
    // A _cid is already a path and needs no prefix; widget_uuid and query_uuid are bare and need
    // theirs to form a path that can be read.
    std::string path, body, idKey, idPrefix;
    bool idsOfAllAccounts;  // a UUID names one row whatever its account
  } cases[] = {
      {"/custom_dashboard/" + board, R"({"title":"mine"})", "_cid", "", true},
      {"/custom_dashboard/widget/" + widget, widgetOf(mine, "mine"), "widget_uuid", "/custom_dashboard/widget/", true},
      {"/custom_dashboard/metric_query/" + query, R"({"title":"mine"})", "query_uuid", "/custom_dashboard/metric_query/",
       false},
      {sheet, R"({"title":"mine"})", "_cid", "", true},
      {note, R"({"title":"mine",)" + annotation + "}", "_cid", "", true},
  };
  // Joins the owner's answers for the five paths in a fixed order, so one string comparison covers
  // them all.
  const auto theirs = [&] {
    std::string out;
    for (const auto& c : cases) out += Call("GET", c.path, strangerToken_).body;
    return out;
  };
  const std::string before = theirs();
  for (const auto& c : cases) {
    auto saved = Call("PUT", c.path, writerToken_, c.body);
    ASSERT_EQ(saved.status, 200) << c.path << ": " << saved.body;
    const std::string id = c.idPrefix + Body(saved)[c.idKey].get<std::string>();
    // Where ids are shared by the accounts, the save must have moved to a new one. Metric queries
    // are left out, as both accounts may hold the same UUID.
    if (c.idsOfAllAccounts) {
      EXPECT_NE(id, c.path) << saved.body;
    }
    // Reads at the id the save returned, not at the path it was sent to.
    auto read = Call("GET", id, writerToken_);
    ASSERT_EQ(read.status, 200) << id << ": " << read.body;
    EXPECT_EQ(Body(read)["title"], "mine") << read.body;
    EXPECT_EQ(Body(read)[c.idKey], Body(saved)[c.idKey]) << read.body;
  }
  EXPECT_EQ(theirs(), before);
  // Exactly one widget on the writer's board shows that the saved widget was attached there, under
  // its new UUID.
  EXPECT_EQ(Body(Call("GET", mineCID, writerToken_))["_widgets"].size(), 1u);
}

}  // namespace
}  // namespace dravik::server
