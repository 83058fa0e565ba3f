// The providers' user-information requests against a fake provider: the bearer token, what counts
// as an answer, and the request's deadline.
#include <gtest/gtest.h>

#include <chrono>

#include "auth/oauth/oauth.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "fakes/oauth2_server.h"

namespace dravik::auth::oauth {
namespace {

class ProviderRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetStore();
    config::SetEnvironmentLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    config::Set("qorvanta/service/api/oauth2/github/user_info_url", provider.URL("/user"));
  }
  void TearDown() override {
    config::ResetStore();
    config::SetEnvironmentLookup(nullptr);
  }
  fakes::OAuth2Server provider;
  request::Context ctx;
};

TEST_F(ProviderRequests, SendsTheAccessTokenAndReadsTheUser) {
  provider.SetUser("acc", {200, R"({"email":"jo@example.test","name":"Jo","login":"jo"})"});
  auto info = NewGitHubClient(ctx, Token{"acc", "ref"})->GetUserInfo();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Email, "jo@example.test");
  EXPECT_FALSE(info->Err);
  EXPECT_NE(provider.LastRequest().find("Authorization: Bearer acc"), std::string::npos);
  EXPECT_NE(provider.LastRequest().find("GET /user "), std::string::npos);
}

TEST_F(ProviderRequests, OnlyASuccessfulAnswerVouchesForTheAddress) {
  // The provider's own error travels back for the check to refuse with.
  auto refused = NewGitHubClient(ctx, Token{"unknown", ""})->GetUserInfo();
  ASSERT_TRUE(refused) << refused.error().Text();
  ASSERT_TRUE(refused->Err);
  EXPECT_EQ(refused->Err->Text, "\"invalid_token\"");

  provider.SetUser("acc", {500, R"({"email":"jo@example.test"})"});
  auto failed = NewGitHubClient(ctx, Token{"acc", ""})->GetUserInfo();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Status, 500);

  provider.SetUser("acc", {200, "<html>"});
  auto garbled = NewGitHubClient(ctx, Token{"acc", ""})->GetUserInfo();
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().Msg, "unable to decode GitHub OAuth2 JSON user information");
  EXPECT_EQ(garbled.error().Status, 400);
}

// Without the request's deadline the request runs under the server's time-out, 30 s here: one that
// ignored the deadline would take those 30 s.
TEST_F(ProviderRequests, AStalledProviderEndsWithTheRequestDeadline) {
  config::Set(config::keys::ServerTimeout, "30s");
  provider.SetUser("acc", {200, "{}", true});
  auto [limited, cancel] = ctx.WithTimeout(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto info = NewGitHubClient(limited, Token{"acc", ""})->GetUserInfo();
  cancel();
  ASSERT_FALSE(info);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ProviderRequests, UnknownProviderNamesAreRefused) {
  auto client = Clients().GetClient(ctx, "GitHub", Token{"acc", ""});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Msg, "invalid OAuth2 provider selected");
}

}  // namespace
}  // namespace dravik::auth::oauth
