// The worksheet routes: over the real service once end to end, then with a recording service in
// the factory's place for the dispatch table, the path and body forms and the answers.
#include <gtest/gtest.h>


#include "alert/routes/alerting_routes_fixture.h"
#include "call_recorder.h"
#include "server/routes/worksheet.h"

namespace dravik::server {
namespace {

// Takes a worksheet from creation to removal through the real service, then replaces that service
// with a recorder to test paths and bodies in isolation. In the first test the order matters: the
// id returned by the create is used in the later calls, and the delete comes last so that a second
// one can be seen to fail. In the second, the recorder is emptied after each table row, as its
// notes would otherwise run together.
class WorksheetRoutesTest : public testing_alerting_routes::AlertingRoutesTest {};

TEST_F(WorksheetRoutesTest, AWorksheetIsCreatedReadChangedAndRemoved) {
  Start();
  const std::string graph = "/graph/00000000-0000-4000-8000-0000000000a1";
  // The body names its own _cid and an unknown field; neither may cause a refusal, and neither
  // survives into the answer.
  auto created = Call("POST", "/worksheet", writerToken_,
                      R"({"title":"w","_cid":"/worksheet/00000000-0000-4000-8000-000000000001","favorite":true,)"
                      R"("graphs":[{"graph":")" + graph + R"("}],"unknown":1})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto ws = Body(created);
  const std::string cid = ws["_cid"];
  EXPECT_NE(cid, "/worksheet/00000000-0000-4000-8000-000000000001");
  // Writing the parsed value again must give the same bytes plus a newline, which pins down the
  // answer's formatting as well as its content.
  EXPECT_EQ(created.body, json::Write(ws) + "\n");
  // Fields the request left out still appear: description, notes and smart_queries as null, tags
  // as an empty array.
  EXPECT_EQ(ws, json::Value::parse(R"({"_cid":")" + cid + R"(","description":null,"favorite":true,"graphs":[{"graph":")" +
                                   graph + R"("}],"notes":null,"smart_queries":null,"tags":[],"title":"w"})"));

  EXPECT_EQ(Body(Call("GET", cid, readerToken_)), ws);
  auto list = Call("GET", "/worksheet/?size=1", readerToken_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Body(list), json::Value::array({ws}));
  // For a stranger the list is empty with no error, while asking for the worksheet by its id gives
  // 404.
  EXPECT_EQ(Body(Call("GET", "/worksheet", strangerToken_)), json::Value::array());
  EXPECT_EQ(Call("GET", cid, strangerToken_).status, 404);

  auto changed = Call("PUT", cid, writerToken_, R"({"notes":"n","_cid":"/worksheet/other"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The path decides which worksheet is changed; the body's "/worksheet/other" is ignored.
  EXPECT_EQ(Body(changed)["_cid"], cid);
  EXPECT_EQ(Body(changed)["notes"], "n");
  // A reader can see the worksheet, so a change is forbidden (403); to a stranger it is not there
  // at all (404).
  EXPECT_EQ(Call("PUT", cid, readerToken_, R"({"notes":"x"})").status, 403);
  EXPECT_EQ(Call("DELETE", cid, strangerToken_).status, 404);

  // "/worksheet/" is 11 characters long, and the delete answer carries the bare id after it.
  const std::string id = cid.substr(11);
  auto removed = Call("DELETE", cid, writerToken_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"id":")" + id + R"(","message":"worksheet deleted","number":1,"type":"delete"})" "\n");
  // Deleting again is a 404, not a success with number 0.
  EXPECT_EQ(Call("DELETE", cid, writerToken_).status, 404);
}

// Records what the handlers hand on and answers with fixed records.
class RecordingWorksheets final : public WorksheetService, public testing_routes::CallRecorder {
 public:
  errors::Result<std::int64_t> DeleteWorksheet(const request::Context&, const std::string& id) override {
    record("DeleteWorksheet " + id);
    // A marker for the answer's number field, different from the 1 that the real service gives for
    // one worksheet.
    return 2;
  }
  errors::Result<worksheet::Worksheet> GetWorksheetByID(const request::Context&, const std::string& id) override {
    record("GetWorksheetByID " + id);
    return worksheet::Worksheet{.CID = "/worksheet/" + id};
  }
  errors::Result<worksheet::WorksheetPage> GetWorksheets(const request::Context&, std::string_view rawQuery) override {
    record("GetWorksheets " + std::string(rawQuery));
    // Further items are reported only for the exact query "more"; with an empty query the header
    // stays away.
    return worksheet::WorksheetPage{.More = rawQuery == "more"};
  }
  errors::Result<worksheet::Worksheet> SaveWorksheet(const request::Context&, const worksheet::Worksheet& ws) override {
    // A title that is not set is recorded as "-", and an empty CID leaves two spaces in a row.
    record("SaveWorksheet " + ws.CID + " " + ws.Title.value_or("-"));
    return ws;
  }

};

TEST_F(WorksheetRoutesTest, DispatchPathsAndBodies) {
  auto recorder = std::make_shared<RecordingWorksheets>();
  const auto real = getWorksheetService;
  getWorksheetService = [recorder](Server&) { return recorder; };
  Start();
  // The query reaches the service undecoded ("a=%41&b"), but a path id is decoded twice: "%2541"
  // becomes "%41", then "A". "%25zz" becomes "%zz", which the second pass cannot decode, so the
  // 400 quotes the path in its half-decoded form. A plus sign stays a plus sign. PUT takes its id
  // from the path and POST drops the one in the body.
  struct Case {
    std::string method, path, body;
    long status;
    std::string call;     // what the service was asked; empty: nothing
    std::string message;  // the answer's message when not 200; empty: not compared
  } cases[] = {
      {"GET", "/worksheet", "", 200, "GetWorksheets ", ""},
      {"GET", "/worksheet/?a=%41&b", "", 200, "GetWorksheets a=%41&b", ""},
      {"GET", "/worksheet/abc", "", 200, "GetWorksheetByID abc", ""},
      {"GET", "/worksheet/%2541", "", 200, "GetWorksheetByID A", ""},
      {"GET", "/worksheet/%25zz", "", 400, "", "invalid path /worksheet/%zz"},
      {"POST", "/worksheet/", R"({"title":"t","_cid":"/worksheet/x"})", 200, "SaveWorksheet  t", ""},
      {"PUT", "/worksheet/u1", R"({"_cid":"/worksheet/x"})", 200, "SaveWorksheet /worksheet/u1 -", ""},
      {"PUT", "/worksheet/a+b", "{}", 200, "SaveWorksheet /worksheet/a+b -", ""},
      {"DELETE", "/worksheet/u1", "", 200, "DeleteWorksheet u1", ""},
      {"POST", "/worksheet", "null", 400, "", "unable to decode request JSON: null"},
      {"POST", "/worksheet", "", 400, "", ""},
      {"POST", "/worksheet", R"({"title":5})", 400, "", ""},
      {"POST", "/worksheet", R"({"smart_queries":[{"order":["/graph/x"]}]})", 400, "", ""},
      {"PATCH", "/worksheet/u1", "", 404, "", ""},
      {"GET", "/worksheets", "", 404, "", ""},
      {"PUT", "/worksheet/", "{}", 404, "", ""},
      {"DELETE", "/worksheet", "", 404, "", ""},
      {"POST", "/worksheet/u1", "{}", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, writerToken_, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    // Also shows that a body which fails to decode never gets as far as SaveWorksheet.
    EXPECT_EQ(recorder->Take(), c.call) << c.method << " " << c.path;
    if (c.status != 200 && !c.message.empty()) {
      EXPECT_EQ(Message(a), c.message) << c.method << " " << c.path;
    }
    // These rows leave the message open because its tail is the decoder's own text; the prefix
    // must still match.
    if (c.status == 400 && c.message.empty()) {
      EXPECT_TRUE(Message(a).starts_with("unable to decode request JSON: ")) << c.body << ": " << a.body;
    }
  }
  auto more = Call("GET", "/worksheet?more", readerToken_);
  EXPECT_EQ(more.body, "[]\n");
  EXPECT_EQ(more.Header("x-qorvanta-more-items"), "true");
  EXPECT_EQ(Call("GET", "/worksheet", readerToken_).Header("x-qorvanta-more-items"), "");
  auto removed = Call("DELETE", "/worksheet/u1", writerToken_);
  // Unlike the annotation answer, this one repeats the id from the path.
  EXPECT_EQ(removed.body, R"({"id":"u1","message":"worksheet deleted","number":2,"type":"delete"})" "\n");

  getWorksheetService = [](Server&) { return std::shared_ptr<WorksheetService>(); };
  // With no service to be had, the request ends in 503 and not in a crash on the null pointer.
  EXPECT_EQ(Call("GET", "/worksheet", readerToken_).status, 503);
  getWorksheetService = real;
}

}  // namespace
}  // namespace dravik::server
