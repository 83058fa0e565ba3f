// The annotation routes: the dispatch table, ids, bodies and answers with a recording service in
// the factory's place, then one round over the real service.
#include <gtest/gtest.h>

#include "alert/routes/alerting_routes_fixture.h"
#include "call_recorder.h"
#include "server/routes/annotation.h"

namespace dravik::server {
namespace {

// Checks how annotation requests are routed by swapping the service factory for a recorder, then
// exercises create, read and delete against the real service. The recorder notes the operation and
// arguments a handler passed on, and the table compares that note after each request. Notes run
// together until taken, so one must be read before the next request. The factory is shared by the
// process and is put back when the table test ends.
class RecordingAnnotations final : public AnnotationService, public testing_routes::CallRecorder {
 public:
  errors::Result<std::int64_t> DeleteAnnotation(const request::Context&, std::int32_t id) override {
    record("DeleteAnnotation " + std::to_string(id));
    // The 3 is a marker rather than a real count: the delete check further down expects "number":3
    // in the answer.
    return 3;
  }
  errors::Result<annotation::Annotation> GetAnnotationByID(const request::Context&, std::int32_t id) override {
    record("GetAnnotationByID " + std::to_string(id));
    return annotation::Annotation{.CID = "/annotation/" + std::to_string(id)};
  }
  errors::Result<annotation::Annotations> GetAnnotations(const request::Context&, std::string_view q) override {
    record("GetAnnotations " + std::string(q));
    // Only a query that is exactly "more" reports further items, so a test can turn the header on
    // from the URL.
    return annotation::Annotations{.More = q == "more"};
  }
  errors::Result<annotation::Annotation> SaveAnnotation(const request::Context&, const annotation::Annotation& a) override {
    record("SaveAnnotation " + a.CID + " " + a.Title.value_or("-"));
    // Returning the argument unchanged lets the save rows succeed without a store behind them.
    return a;
  }
};

class AnnotationRoutesTest : public testing_alerting_routes::AlertingRoutesTest {};

TEST_F(AnnotationRoutesTest, DispatchIdsAndBodies) {
  // Shared with the factory below, so the handlers write to the same recorder that the test reads.
  auto recorder = std::make_shared<RecordingAnnotations>();
  const auto real = getAnnotationService;
  getAnnotationService = [recorder](Server&) { return recorder; };
  Start();
  const std::string body = R"({"title":"t","category":"c","start":1,"stop":2,"_cid":"/annotation/99"})";
  // An id must be a positive 32-bit integer: 2147483648 is one past the maximum and is refused,
  // while "007" and "+7" both parse to 7. PUT takes its id from the path, so _cid 99 in the body
  // becomes /annotation/7. POST drops the body's _cid, hence the two spaces in "SaveAnnotation
  // t". PUT on "x" with the broken body "{" reports the id, which shows that the id is checked
  // before the body is decoded.
  struct Case {
    std::string method, path, body;
    long status;
    std::string call, message;
  } cases[] = {
      {"GET", "/annotation/", "", 200, "GetAnnotations ", ""},
      {"GET", "/annotation?size=3", "", 200, "GetAnnotations size=3", ""},
      {"GET", "/annotation/12", "", 200, "GetAnnotationByID 12", ""},
      {"GET", "/annotation/0", "", 400, "", "invalid id value 0"},
      {"GET", "/annotation/-4", "", 400, "", "invalid id value -4"},
      {"GET", "/annotation/abc", "", 400, "", "invalid id value abc"},
      {"GET", "/annotation/2147483648", "", 400, "", "invalid id value 2147483648"},
      {"PUT", "/annotation/007", body, 200, "SaveAnnotation /annotation/7 t", ""},
      {"PUT", "/annotation/+7", body, 200, "SaveAnnotation /annotation/7 t", ""},
      {"PUT", "/annotation/x", "{", 400, "", "invalid id value x"},
      {"POST", "/annotation", body, 200, "SaveAnnotation  t", ""},
      {"POST", "/annotation", "null", 400, "", "unable to decode request JSON: null"},
      {"DELETE", "/annotation/12", "", 200, "DeleteAnnotation 12", ""},
      {"PUT", "/annotation", body, 404, "", ""},
      {"DELETE", "/annotation/", "", 404, "", ""},
      {"POST", "/annotation/12", body, 404, "", ""},
      {"GET", "/annotations", "", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, writerToken_, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    // An empty expected call asserts that a refused request never reached the service.
    EXPECT_EQ(recorder->Take(), c.call) << c.method << " " << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(a), c.message) << c.method << " " << c.path;
    }
  }
  auto bad = Call("POST", "/annotation", writerToken_, "{");
  EXPECT_EQ(bad.status, 400);
  // Only the prefix is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(Message(bad).starts_with("unable to decode request JSON: ")) << bad.body;
  auto more = Call("GET", "/annotation?more", readerToken_);
  EXPECT_EQ(more.body, "[]\n");
  EXPECT_EQ(more.Header("x-qorvanta-more-items"), "true");
  EXPECT_EQ(Call("DELETE", "/annotation/12", writerToken_).body,
            R"({"message":"annotations deleted","number":3,"type":"delete"})" "\n");
  (void)recorder->Take();
  // The checks above are EXPECTs, which do not leave the test on failure, so a failed row still
  // gets here and later tests see the real factory.
  getAnnotationService = real;
}

TEST_F(AnnotationRoutesTest, AnAnnotationOverTheRealService) {
  Start();
  auto created = Call("POST", "/annotation", writerToken_, R"({"title":"deploy","category":"ops","start":100,"stop":200})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The returned _cid is itself a request path, so it is used as it stands in the calls below.
  const std::string cid = Body(created)["_cid"];
  EXPECT_EQ(Body(Call("GET", cid, readerToken_))["title"], "deploy");
  // To a stranger the annotation does not exist (404), while a reader can see it but may not
  // delete it (403).
  EXPECT_EQ(Call("GET", cid, strangerToken_).status, 404);
  EXPECT_EQ(Call("DELETE", cid, readerToken_).status, 403);
  auto removed = Call("DELETE", cid, writerToken_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  // A count of 1 also shows that the reader's refused delete left the record in place.
  EXPECT_EQ(Body(removed)["number"], 1);
}

}  // namespace
}  // namespace dravik::server
