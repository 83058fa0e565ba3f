// The ZELK and data routes through the listener, the chain and the router, over the data service
// and a fake gateway view.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/stub_auth.h"
#include "data/fake_lumbra.h"
#include "data/service.h"
#include "server/health_fixture.h"
#include "server/routes/auth.h"
#include "server/routes/data.h"

namespace dravik::server {
namespace {

using testing_support::RoutesServer;
using testing_support::Send;

// Sends real HTTP requests to a running server whose data and auth services are swapped for a
// service over the fake gateway and for a stub. Tests set the gateway's answer, send a path, then
// compare status, body and headers, or check what the gateway received.
class ZELKRoutesTest : public ::testing::Test {
 protected:
  // Saves both global factories before replacing them, as TearDown has to put them back for later
  // tests. The lambda holds its own shared pointer to the gateway, so each service it makes talks
  // to the one the test controls.
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    saved_ = getDataService;
    savedAuth_ = getAuthService;
    getDataService = [g = gateway_](Server&) -> std::shared_ptr<DataService> {
      return adaptDataService(data::NewService(nullptr, g, nullptr));
    };
    // The token belongs to account 5, which is the account that records and check tags must carry.
    getAuthService = [](Server&) -> std::shared_ptr<AuthService> {
      return std::make_shared<auth::testing::StubAuthService>(
          "zelk-token", request::TokenClaims{.AccountID = 5, .UserID = 1, .Perm = request::PermSuper});
    };
    // One row with one value, starting at 1000 with period 60. The "&" and the "<t>" label are
    // chosen so that the expected bodies show JSON escaping, and the true marks the answer as
    // cached.
    auto response = std::make_shared<lumbra::DF4Response>();
    response->Head = {1, 1000, 60, {}, {}, ""};
    response->Meta = {{"text", "<t>", {}}};
    response->Data = {tolvarkit::DF4Data({"a&b"})};
    response->Query = "q1";
    gateway_->answer = {response, true, std::nullopt};
  }
  void TearDown() override {
    getDataService = saved_;
    getAuthService = savedAuth_;
  }
  testing_support::Answer Call(const std::string& method, const std::string& path) {
    return Send(method, srv_.Public(path), "", {"X-Qorvanta-Auth-Token: zelk-token"});
  }

  // Members are built in this order and before SetUp runs, so the settings exist before the server
  // and are destroyed after it.
  std::shared_ptr<data::testing::FakeLumbra> gateway_ = std::make_shared<data::testing::FakeLumbra>();
  DataServiceFactory saved_;
  AuthServiceFactory savedAuth_;
  testing_support::BaseSettings settings_;
  RoutesServer srv_;
};

TEST_F(ZELKRoutesTest, FormsAndTheCachedHeader) {
  // Only a parameter whose name reads "format" once decoded chooses the form; an escape in a value
  // names nothing.
  for (const auto& path : {"/zelk?q=x&Format=DF4", "/zelk?q=%66ormat%3DDF4", "/zelk?q=x&%66ormat&f=DF4"}) {
    auto df1 = Call("GET", path);
    EXPECT_EQ(df1.status, 200) << path;
    EXPECT_EQ(df1.body,
              "{\"_data\":[[1000,[\"a\\u0026b\"]]],\"_end\":1060,\"_period\":60,\"_query\":\"q1\",\"_start\":1000}\n")
        << path;
    EXPECT_EQ(df1.Header("x-qorvanta-cached-result"), "true") << path;
  }
  EXPECT_EQ(gateway_->record->AccountID, 5);

  // The value matches in any case, a trailing slash is allowed, and "%66orm%61t" decodes to
  // "format".
  for (const auto& path : {"/zelk/?q=x&format=df4", "/zelk?q=x&format=Df4", "/zelk?q=x&%66orm%61t=df4"}) {
    auto df4 = Call("GET", path);
    EXPECT_EQ(df4.status, 200) << path;
    EXPECT_EQ(df4.body,
              "{\"head\":{\"count\":1,\"start\":1000,\"period\":60},\"meta\":[{\"kind\":\"text\",\"label\":"
              "\"\\u003ct\\u003e\"}],\"data\":[[\"a\\u0026b\"]]}\n")
        << path;
  }

  // No response and no error is an empty list, and the header is left out rather than sent as
  // false.
  gateway_->answer = {nullptr, false, std::nullopt};
  auto none = Call("GET", "/zelk?q=x");
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(none.Header("x-qorvanta-cached-result"), "");

  // The answer is marked as cached, yet the header must not appear on a failure.
  gateway_->answer = {nullptr, true, errors::New(errors::ErrInvalidValue, "bad expression")};
  auto failed = Call("GET", "/zelk?q=x");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Header("x-qorvanta-cached-result"), "");
}

TEST_F(ZELKRoutesTest, RefusalsAndOtherPaths) {
  // Decoded, the query is find("x","$host"). Both this and the semicolon are refused before the
  // gateway, which the zero call count confirms.
  auto vars = Call("GET", "/zelk?q=find(%22x%22,%22$host%22)");
  EXPECT_EQ(vars.status, 400);
  EXPECT_NE(vars.body.find("invalid query containing $variables"), std::string::npos) << vars.body;
  EXPECT_EQ(Call("GET", "/zelk?q=a;b").status, 400);
  EXPECT_EQ(gateway_->calls, 0);
  EXPECT_EQ(Call("POST", "/zelk").status, 404);
  EXPECT_EQ(Call("GET", "/zelk/more").status, 404);
}

class DataRoutesTest : public ZELKRoutesTest {
 protected:
  // The base goes first, as it installs the factories and the default answer. The account tag has
  // to equal the token's account 5, or the ownership check would refuse the reads.
  void SetUp() override {
    ZELKRoutesTest::SetUp();
    gateway_->tags[kUUID] = {"__account:5", "__check_id:1234"};
    gateway_->findAnswer = tolvarkit::FindTagsResult{{tolvarkit::FindTagsItem{.UUID = kUUID, .CheckTags = {}, .MetricName = {}, .Type = {}, .AccountID = 0, .Activity = {}, .Latest = {}}}, 1, false};
    gateway_->texts = std::vector<lumbra::TextValue>{{lumbra::ValueTime(std::chrono::seconds(60)), "up"}};
  }
  testing_support::Answer Post(const std::string& path, const std::string& body) {
    return Send("POST", srv_.Public(path), body, {"X-Qorvanta-Auth-Token: zelk-token"});
  }
  static constexpr const char* kUUID = "5f1f5a8e-8d3b-4b5e-9c59-3d8d1b0f2a11";
  static constexpr const char* kQuery = "?type=text&start=1&end=2";
};

TEST_F(DataRoutesTest, ChecksByIdAndUUID) {
  // The path is cut at the first underscore: "1234" is the check and "cpu_user", underscore
  // included, the metric.
  auto byID = Call("GET", std::string("/data/1234_cpu_user") + kQuery);
  EXPECT_EQ(byID.status, 200) << byID.body;
  EXPECT_EQ(byID.body, "{\"_cid\":\"1234_cpu_user\",\"data\":[[60,\"up\"]]}\n");
  EXPECT_EQ(gateway_->findQuery, "and(__check_id:1234)");
  EXPECT_EQ(gateway_->lastRead->metric, "cpu_user");

  // Upper case, braces, the urn prefix and a form without dashes all have to reach the gateway as
  // the same lower-case UUID.
  for (const std::string check : {"5F1F5A8E-8D3B-4B5E-9C59-3D8D1B0F2A11", "%7B5f1f5a8e-8d3b-4b5e-9c59-3d8d1b0f2a11%7D",
                                  "urn:uuid:5f1f5a8e-8d3b-4b5e-9c59-3d8d1b0f2a11", "5f1f5a8e8d3b4b5e9c593d8d1b0f2a11"}) {
    // Cleared so that a read left from the previous form cannot satisfy the checks.
    gateway_->lastRead.reset();
    // "%2525" becomes "%25" on the first decoding and "%" on the second.
    auto byUUID = Call("GET", "/data/" + check + "_a%2525b" + kQuery);
    EXPECT_EQ(byUUID.status, 200) << check << " " << byUUID.body;
    ASSERT_TRUE(gateway_->lastRead) << check;
    EXPECT_EQ(gateway_->lastRead->uuid, kUUID) << check;
    EXPECT_EQ(gateway_->lastRead->metric, "a%b") << check;  // decoded twice
  }

  // Ids must lie between 1 and 2147483647, so 2147483648 is one too many. In the last row "%25zz"
  // first decodes to "%zz", which the second decoding cannot read; the message shows that halfway
  // form.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/data/1234", "invalid data cid /data/1234"},
      {"/data/0_x", "invalid check id value 0"},
      {"/data/-1_x", "invalid check id value -1"},
      {"/data/2147483648_x", "invalid check id value 2147483648"},
      {"/data/abc_x", "invalid check id value abc"},
      {"/data/1_a%25zz", "invalid path /data/1_a%zz"},
  };
  for (const auto& [path, message] : refused) {
    auto a = Call("GET", path + kQuery);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_NE(a.body.find("\"message\":\"" + message + "\""), std::string::npos) << path << " " << a.body;
  }
  EXPECT_EQ(Call("GET", "/data/").status, 404);
  EXPECT_EQ(Call("PUT", std::string("/data/1_x") + kQuery).status, 404);
  EXPECT_EQ(Call("GET", "/data/fetch").status, 400);  // a read of check "fetch": no "_"
}

TEST_F(DataRoutesTest, FetchForms) {
  lumbra::DF4Response response;
  response.Head = {1, 1000, 60, {}, {}, ""};
  response.Meta = {{"numeric", "a", {}}};
  response.Data = {tolvarkit::DF4Data({tolvarkit::DF4Value(2.5)})};
  gateway_->fetchAnswer = response;
  // A fragment without outer braces, so each body below can put its own start, period and format
  // in front.
  const std::string streams = std::string(R"("streams":[{"uuid":")") + kUUID +
                              R"(","name":"cpu","label":"a"}],"reduce":[{"label":"r","method":"pass"}])";
  const std::string plain = R"({"start":1000,"period":60,"count":1,)" + streams + "}";
  // Blanks around the format and its mixed case are ignored.
  const std::string graphBody = R"({"start":1000,"period":60,"count":1,"format":" HighChartV1 ",)" + streams + "}";
  // This form gives times in milliseconds, so the start of 1000 seconds appears as 1000000.
  const std::string graph =
      std::string(R"([{"uuid":")") + kUUID + R"(","name":"cpu","kind":"numeric","label":"a","data":[[1000000,2.5]]}])" "\n";
  const std::string df4 =
      R"({"head":{"count":1,"start":1000,"period":60},"meta":[{"kind":"numeric","label":"a"}],"data":[[2.5]]})" "\n";

  EXPECT_EQ(Post("/data/fetch", plain).body, df4);
  EXPECT_EQ(Post("/data/fetch/?format=HIGHCHARTV1", plain).body, graph);
  EXPECT_EQ(Post("/data/fetch", graphBody).body, graph);
  const std::string df4Wins = R"({"start":1000,"period":60,"count":1,"format":"df4",)" + streams + "}";
  EXPECT_EQ(Post("/data/fetch?format=highchartv1", df4Wins).body, df4);  // the body's format wins

  // The share id is sent in both the query and the body, and the error must repeat neither.
  auto bad = Post("/data/fetch?share_id=s3cret", R"({"share_id":"s3cret","period":60})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.find("s3cret"), std::string::npos) << bad.body;
  EXPECT_EQ(Post("/data/fetch", "[]").status, 400);
  EXPECT_EQ(Call("GET", "/data/fetch/").status, 400);
  // POST is accepted for the fetch path only; a longer path or a check's path gives 404.
  EXPECT_EQ(Post("/data/fetch/more", plain).status, 404);
  EXPECT_EQ(Post("/data/1_x", plain).status, 404);
}

// A body of a MiB is refused with a message that repeats a few hundred bytes of it at most, marked
// as cut, whatever part of the reading refuses it. (How fast a large body is refused is the load
// benchmarks' to judge: under the sanitizers on a busy machine, 10 MB bodies outran the client's
// time-out.)
TEST_F(DataRoutesTest, LargeFetchBodiesAreRefusedWithACutMessage) {
  // 1 << 20 is 1'048'576 bytes, far above the 1024 allowed for the whole answer.
  const std::string filler(1 << 20, 'x');
  const std::vector<std::string> bodies = {
      "{" + filler,                                                  // no JSON
      R"({"period":60,"label":")" + filler + R"("})",                // JSON, but no fetch query
      R"({"share_id":"s3cret","start":")" + filler + R"(","period":60})",  // a member the reader refuses
  };
  for (const auto& body : bodies) {
    auto a = Post("/data/fetch", body);
    EXPECT_EQ(a.status, 400) << a.body.substr(0, 300);
    EXPECT_LT(a.body.size(), std::size_t{1024}) << a.body.substr(0, 300);
    // This text belongs to the mark put where the message was cut, so finding it shows that the
    // message was shortened and not merely replaced. The failure output is limited to 300
    // characters for the same reason of size.
    EXPECT_NE(a.body.find("bytes in all]"), std::string::npos) << a.body.substr(0, 300);
    EXPECT_EQ(a.body.find("s3cret"), std::string::npos) << a.body.substr(0, 300);
  }
}

}  // namespace
}  // namespace dravik::server
