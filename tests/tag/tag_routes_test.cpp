// The tag routes through the public listener, the chain and the router, over a stand-in service.

#include <gtest/gtest.h>

#include "auth/stub_auth.h"
#include "server/health_fixture.h"
#include "server/routes/tag.h"

namespace dravik::server {
namespace {

using testing_support::RoutesServer;
using testing_support::Send;

// Records the text each route hands to the service and returns whatever answer the test has set.
// Until a test changes them, both calls succeed, with a count of 1 and an empty list.
class FakeTags final : public TagService {
 public:
  errors::Result<std::int64_t> DeleteTag(const request::Context&, std::string_view tag) override {
    // The view is copied into a string, since the text it points to need not outlive the request.
    deleted.emplace_back(tag);
    return deleteAnswer;
  }
  errors::Result<tag::Tags> GetTags(const request::Context&, std::string_view rawQuery) override {
    queries.emplace_back(rawQuery);
    return listAnswer;
  }

  errors::Result<std::int64_t> deleteAnswer = 1;
  errors::Result<tag::Tags> listAnswer = tag::Tags{};
  std::vector<std::string> deleted;
  std::vector<std::string> queries;
};

class TagRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    saved_ = getTagService;
    savedAuth_ = getAuthService;
    // The lambda holds its own shared pointer to the fake the test uses, so an answer changed
    // between two requests reaches a server that is already running.
    getTagService = [f = fake_](Server&) -> std::shared_ptr<TagService> { return f; };
    getAuthService = [](Server&) -> std::shared_ptr<AuthService> {
      return std::make_shared<auth::testing::StubAuthService>(
          "tag-token", request::TokenClaims{.AccountID = 5, .UserID = 1, .Perm = request::PermSuper});
    };
  }
  void TearDown() override {
    getTagService = saved_;
    getAuthService = savedAuth_;
  }
  // The token must equal the one given to the stub in SetUp.
  std::string auth() const { return "X-Qorvanta-Auth-Token: tag-token"; }

  std::shared_ptr<FakeTags> fake_ = std::make_shared<FakeTags>();
  TagServiceFactory saved_;
  AuthServiceFactory savedAuth_;
};

TEST_F(TagRoutesTest, ListAnswersAnArrayAndTheMoreItemsHeader) {
  RoutesServer srv;
  auto empty = Send("GET", srv.Public("/tag"), "", {auth()});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.Header("x-qorvanta-more-items"), "");

  fake_->listAnswer = tag::Tags{{{"/tag/a:<b>"}, {""}}, true};
  auto page = Send("GET", srv.Public("/tag/?size=2&from=4"), "", {auth()});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "[{\"_cid\":\"/tag/a:\\u003cb\\u003e\"},{\"_cid\":\"\"}]\n");
  EXPECT_EQ(page.Header("x-qorvanta-more-items"), "true");
  EXPECT_EQ(fake_->queries.back(), "size=2&from=4");

  fake_->listAnswer = std::unexpected(errors::New(errors::ErrInvalidValue, "unable to parse query order value: x"));
  auto refused = Send("GET", srv.Public("/tag?order=x"), "", {auth()});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("unable to parse query order value: x"), std::string::npos) << refused.body;
}

TEST_F(TagRoutesTest, DeleteAnswersTheCountAndTheTagAsSent) {
  RoutesServer srv;
  fake_->deleteAnswer = 1;
  auto a = Send("DELETE", srv.Public("/tag/Env:Prod"), "", {auth()});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"message\":\"tag deleted\",\"number\":1,\"tag\":\"Env:Prod\",\"type\":\"delete\"}\n");

  // The path is decoded once more: "%2541" arrives as "%41" and is read as "A".
  auto twice = Send("DELETE", srv.Public("/tag/x:%2541"), "", {auth()});
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(fake_->deleted.back(), "x:A");

  // "%25zz" arrives as "%zz", which the second decoding cannot read. The request is refused before
  // the service is called, so the record still holds just the two earlier deletes.
  auto bad = Send("DELETE", srv.Public("/tag/x:%25zz"), "", {auth()});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("invalid path /tag/x:%zz"), std::string::npos) << bad.body;
  EXPECT_EQ(fake_->deleted.size(), 2u);

  fake_->deleteAnswer = std::unexpected(errors::New(errors::ErrNotFound, "tag not found"));
  auto missing = Send("DELETE", srv.Public("/tag/none"), "", {auth()});
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("tag not found"), std::string::npos);
}

TEST_F(TagRoutesTest, OtherMethodsAndPathsAreNotFound) {
  RoutesServer srv;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tag/env:prod"}, {"DELETE", "/tag"}, {"DELETE", "/tag/"}, {"PUT", "/tag/x"}, {"POST", "/tag"}}) {
    // A valid token is sent, so the 404 speaks of the method and path and not of the caller.
    auto a = Send(method, srv.Public(path), "", {auth()});
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_NE(a.body.find("\"code\":\"NotFound\""), std::string::npos) << a.body;
  }
  EXPECT_TRUE(fake_->deleted.empty());
  EXPECT_TRUE(fake_->queries.empty());
}

TEST_F(TagRoutesTest, RoutesAuthenticate) {
  RoutesServer srv;
  auto a = Send("GET", srv.Public("/tag"));
  // Integer division lets any 4xx status pass; the empty record below shows that the service was
  // not reached.
  EXPECT_EQ(a.status / 100, 4) << a.body;
  EXPECT_TRUE(fake_->queries.empty());
}

}  // namespace
}  // namespace dravik::server
