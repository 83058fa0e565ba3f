// Error answers: the status and JSON body of each kind of failure, the log line, and the 404 answer.
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "server/frame_fixture.h"

namespace dravik::server::frametest {
namespace {

using RespondFrameTest = FrameTest;

json::Value BodyOf(const BufferedResponse& w) {
  EXPECT_TRUE(w.Body().ends_with("\n"));
  auto v = json::ReadAll(w.Body());
  EXPECT_TRUE(v.has_value()) << w.Body();
  return v ? *v : json::Value();
}

TEST_F(RespondFrameTest, EachKindOfError) {
  struct Case {
    std::string name;
    ErrorValue err;
    int status;
    std::string code;       // the body's "code"; empty for a query-language body
    std::int64_t bodyStatus;
  };
  auto database = errors::Wrap(errors::New(errors::ErrDatabase, "unable to scan"), errors::ErrInvalidValue, "outer");
  const std::vector<Case> cases = {
      {"own", errors::New(errors::ErrNotFound, "no such thing"), 404, "NotFound", 404},
      {"wrapped keeps innermost", database, 500, "Database", 500},
      {"not implemented", errors::New(errors::ErrNotImplemented, "later"), 501, "Development", 501},
      {"foreign", errors::Foreign{"disk on fire", std::make_error_code(std::errc::io_error)}, 500, "Server", 500},
      {"foreign cancel", errors::Foreign{"operation canceled", std::make_error_code(std::errc::operation_canceled)}, 500,
       "Context", 500},
  };
  for (const auto& c : cases) {
    BufferedResponse w;
    Request r = Make("GET", "/x");
    srv->RespondError(c.err, w, r);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    auto body = BodyOf(w);
    EXPECT_EQ(body.value("code", ""), c.code) << c.name;
    EXPECT_EQ(body.value("status", std::int64_t{0}), c.bodyStatus) << c.name;
    EXPECT_EQ(r.Header.Get("X-Qorvanta-Status-Code"), std::to_string(c.status)) << c.name;
  }
  // The foreign error's text is the message; the log's message is the whole record.
  BufferedResponse w;
  Request r = Make("GET", "/x");
  srv->RespondError(errors::Foreign{"disk on fire", {}}, w, r);
  EXPECT_EQ(BodyOf(w).value("message", ""), "disk on fire");
  std::string line = mainOut->WaitFor({"[ERROR]", "disk on fire"});
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("dravik: {\"code\":\"Server\""), std::string::npos) << line;
}

TEST_F(RespondFrameTest, QueryLanguageErrors) {
  for (auto [type, status] : std::vector<std::pair<std::string, int>>{{"database", 500}, {"bad_data", 400}, {"", 400}}) {
    BufferedResponse w;
    Request r = Make("GET", "/promql/api/v1/query");
    PromQLError e{.Status = "error", .Data = "", .ErrorType = type, .Err = "parse error <here>", .Warnings = {}};
    srv->RespondError(e, w, r);
    EXPECT_EQ(w.Status(), status) << type;
    auto body = BodyOf(w);
    EXPECT_EQ(body.value("error", ""), "parse error <here>");
    EXPECT_EQ(body.contains("errorType"), !type.empty());
    EXPECT_EQ(w.Body().find('<'), std::string::npos);  // escaped
  }
}

TEST_F(RespondFrameTest, CancelledRequestIsAnswered500WithItsContextRecord) {
  auto [ctx, cancel] = request::Context().WithCancel();
  Request r = Make("GET", "/slow");
  r.Ctx = ctx;
  cancel();
  BufferedResponse w;
  // A store reports the end of the context as its own record.
  srv->RespondError(errors::Wrap(*errors::Context(ctx), errors::ErrDatabase, "unable to query"), w, r);
  EXPECT_EQ(w.Status(), 500);
  auto body = BodyOf(w);
  EXPECT_EQ(body.value("code", ""), "ContextCanceled");
  EXPECT_EQ(body.value("status", 0), 499);
  // The logger takes the entry's level from the record's own status (499: warning).
  EXPECT_FALSE(mainOut->WaitFor({"context timeout exceeded", "\"ContextCanceled\""}).empty());
}

TEST_F(RespondFrameTest, BrokenConnectionIsLogged) {
  BufferedResponse w;
  w.SetBroken();
  Request r = Make("GET", "/x");
  srv->RespondError(errors::New(errors::ErrForbidden, "nope"), w, r);
  EXPECT_FALSE(mainOut->WaitFor({"unable to encode error into JSON"}).empty());
}

// A body handed over is kept as it is when it is the whole answer, appended after earlier bytes,
// and refused like any write once the caller is gone.
TEST(BufferedResponseTest, OwnedBodies) {
  BufferedResponse whole;
  ASSERT_TRUE(whole.WriteOwned(std::string(1000, 'a')).has_value());
  EXPECT_EQ(whole.Status(), 200);
  EXPECT_EQ(whole.Body(), std::string(1000, 'a'));
  BufferedResponse appended;
  appended.WriteHeader(201);
  ASSERT_TRUE(appended.Write("x").has_value());
  ASSERT_TRUE(appended.WriteOwned("yz").has_value());
  ASSERT_TRUE(appended.WriteOwned("").has_value());
  EXPECT_EQ(appended.Status(), 201);
  EXPECT_EQ(appended.Body(), "xyz");
  BufferedResponse broken;
  broken.SetBroken();
  EXPECT_FALSE(broken.WriteOwned("x").has_value());
  EXPECT_EQ(broken.Body(), "");
}

TEST_F(RespondFrameTest, NotFoundAnswer) {
  auto w = Public(Make("GET", "/nowhere?password=x", {{"Origin", "https://a.example.test"}}));
  EXPECT_EQ(w.Status(), 404);
  auto body = BodyOf(w);
  EXPECT_EQ(body.value("code", ""), "NotFound");
  EXPECT_EQ(body.value("message", ""), "resource not found");
  EXPECT_TRUE(w.ResponseHeaders().Has("X-Qorvanta-Server"));
  EXPECT_EQ(w.ResponseHeaders().Get("Access-Control-Allow-Origin"), "https://a.example.test");
  std::string line = accessOut->WaitFor({"[WARN ", "request processed", "\"status\":404"});
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("password=[REDACTED]"), std::string::npos) << line;
  EXPECT_FALSE(mainOut->WaitFor({"[WARN ", "resource not found"}).empty());
}

}  // namespace
}  // namespace dravik::server::frametest
