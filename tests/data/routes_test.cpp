// The ZELK route through the listener, the chain and the router, over the data service and a fake
// gateway view.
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

class ServiceAdapter final : public DataService {
 public:
  explicit ServiceAdapter(std::shared_ptr<data::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::optional<data::DF4Result>> GetZELK(const request::Context& ctx, std::string_view raw,
                                                          bool& cached) override {
    return svc_->GetZELK(ctx, raw, cached);
  }

 private:
  std::shared_ptr<data::Service> svc_;
};

class ZELKRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    saved_ = getDataService;
    savedAuth_ = getAuthService;
    getDataService = [g = gateway_](Server&) -> std::shared_ptr<DataService> {
      return std::make_shared<ServiceAdapter>(data::NewService(nullptr, g, nullptr));
    };
    getAuthService = [](Server&) -> std::shared_ptr<AuthService> {
      return std::make_shared<auth::testing::StubAuthService>(
          "zelk-token", request::TokenClaims{.AccountID = 5, .UserID = 1, .Perm = request::PermSuper});
    };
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

  std::shared_ptr<data::testing::FakeLumbra> gateway_ = std::make_shared<data::testing::FakeLumbra>();
  DataServiceFactory saved_;
  AuthServiceFactory savedAuth_;
  RoutesServer srv_;
};

TEST_F(ZELKRoutesTest, FormsAndTheCachedHeader) {
  auto df1 = Call("GET", "/zelk?q=x&Format=DF4");
  EXPECT_EQ(df1.status, 200);
  EXPECT_EQ(df1.body,
            "{\"_data\":[[1000,[\"a\\u0026b\"]]],\"_end\":1060,\"_period\":60,\"_query\":\"q1\",\"_start\":1000}\n");
  EXPECT_EQ(df1.Header("x-qorvanta-cached-result"), "true");
  EXPECT_EQ(gateway_->record->AccountID, 5);

  for (const auto& path : {"/zelk/?q=x&format=df4", "/zelk?q=x&format=Df4"}) {
    auto df4 = Call("GET", path);
    EXPECT_EQ(df4.status, 200) << path;
    EXPECT_EQ(df4.body,
              "{\"head\":{\"count\":1,\"start\":1000,\"period\":60},\"meta\":[{\"kind\":\"text\",\"label\":"
              "\"\\u003ct\\u003e\"}],\"data\":[[\"a\\u0026b\"]]}\n")
        << path;
  }

  gateway_->answer = {nullptr, false, std::nullopt};
  auto none = Call("GET", "/zelk?q=x");
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(none.Header("x-qorvanta-cached-result"), "");

  gateway_->answer = {nullptr, true, errors::New(errors::ErrInvalidValue, "bad expression")};
  auto failed = Call("GET", "/zelk?q=x");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Header("x-qorvanta-cached-result"), "");
}

TEST_F(ZELKRoutesTest, RefusalsAndOtherPaths) {
  auto vars = Call("GET", "/zelk?q=find(%22x%22,%22$host%22)");
  EXPECT_EQ(vars.status, 400);
  EXPECT_NE(vars.body.find("invalid query containing $variables"), std::string::npos) << vars.body;
  EXPECT_EQ(Call("GET", "/zelk?q=a;b").status, 400);
  EXPECT_EQ(gateway_->calls, 0);
  EXPECT_EQ(Call("POST", "/zelk").status, 404);
  EXPECT_EQ(Call("GET", "/zelk/more").status, 404);
}

}  // namespace
}  // namespace dravik::server
