// The contact group routes through the public listener, the chain and real API tokens, over the
// real PostgreSQL and memcached: the dispatch table, ids of a path, bodies and another account.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "server/frame_fixture.h"
#include "server/store_routes_fixture.h"
#include "support/token_user.h"

namespace dravik::server {
namespace {

// Exercises the contact group routes end to end, with one token for account_ and one for other_,
// the next account number. SetUp points both server logs at in-memory writers and only then calls
// Start, so a test can look at what a request left in them. Tests send requests through Call and
// check status, body and headers; where an answer could hide a change, Side reads the table
// itself. Create gives tests that need an existing group its numeric id.
class ContactGroupRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    account_ = base_;
    other_ = base_ + 1;
    token_ = testsupport::SeedTokenUser(*db_, account_, 1);
    strangerToken_ = testsupport::SeedTokenUser(*db_, other_, 1, "b");
    mainLog_ = frametest::MemoryLog(mainOut_, logger::LogError);
    accessLog_ = frametest::MemoryLog(accessOut_, logger::LogAccess);
    Start();
  }
  void TearDown() override {
    Stop([](int) { return std::vector<std::string>{}; });
  }
  int Create(const std::string& name) {
    auto a = Call("POST", "/contact_group", token_, R"({"name":")" + name + R"("})");
    EXPECT_EQ(a.status, 200) << a.body;
    // The prefix "/contact_group/" is 15 characters long, so "/contact_group/42" leaves "42" for
    // stoi.
    return std::stoi(Body(a)["_cid"].get<std::string>().substr(15));
  }

  int account_ = 0, other_ = 0;
  std::string token_, strangerToken_;
  std::shared_ptr<frametest::MemoryWriter> mainOut_ = std::make_shared<frametest::MemoryWriter>();
  std::shared_ptr<frametest::MemoryWriter> accessOut_ = std::make_shared<frametest::MemoryWriter>();
};

TEST_F(ContactGroupRoutesTest, CreateReadUpdateListAndDelete) {
  // The path ends in a slash and the body brings its own "_cid"; the POST must accept the first
  // and ignore the second, giving the group a new id.
  auto created = Call("POST", "/contact_group/", token_,
                      R"({"_cid":"/contact_group/77","name":"<ops>","contacts":{"external":[{"method":"email","contact_info":"o@example.test"}]}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string cid = Body(created)["_cid"];
  EXPECT_NE(cid, "/contact_group/77");
  EXPECT_NE(created.body.find(R"("name":"\u003cops\u003e")"), std::string::npos) << created.body;

  // The path's id counts, not the body's.
  auto other = Create("other");
  auto put = Call("PUT", cid, token_, fmt::format(R"({{"_cid":"/contact_group/{}","name":"renamed"}})", other));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Body(put)["_cid"], cid);
  // The PUT's body named this group, so its unchanged name shows that nothing was written to it.
  EXPECT_EQ(Body(Call("GET", "/contact_group/" + std::to_string(other), token_))["name"], "other");

  auto page = Call("GET", "/contact_group?size=1", token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Body(page).size(), 1u);
  EXPECT_EQ(page.Header("x-qorvanta-more-items"), "");  // a page of one never reports more
  // With the renamed group and "other" there are two groups; the third is what makes a page of two
  // leave something out.
  Create("third");
  EXPECT_EQ(Call("GET", "/contact_group?size=2", token_).Header("x-qorvanta-more-items"), "true");
  auto all = Call("GET", "/contact_group/", token_);
  EXPECT_EQ(Body(all).size(), 3u);
  EXPECT_EQ(all.Header("x-qorvanta-more-items"), "");

  auto del = Call("DELETE", cid, token_);
  ASSERT_EQ(del.status, 200) << del.body;
  // The id is written as a number without quotes, and the answer ends in a newline that belongs to
  // the body.
  EXPECT_EQ(del.body, fmt::format(R"({{"id":{},"message":"contact group deleted","number":1,"type":"delete"}})" "\n",
                                  cid.substr(15)));
  EXPECT_EQ(Call("DELETE", cid, token_).status, 200);  // deleted again
  auto gone = Call("GET", cid, token_);
  ASSERT_EQ(gone.status, 200);
  // A deleted group can still be read by its id, but its escalation slots are all empty. The list
  // below leaves it out, so three groups become two.
  EXPECT_EQ(Body(gone)["escalations"].dump(), "[null,null,null,null,null]");
  EXPECT_EQ(Body(Call("GET", "/contact_group", token_)).size(), 2u);
}

TEST_F(ContactGroupRoutesTest, PathsIdsAndBodiesAreRefused) {
  // The group really exists, so the 404 for POST and PATCH on its path comes from the method and
  // not from an unknown id.
  const int id = Create("ops");
  // The message is compared as a prefix, and an empty one means that only the status is checked.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // 2147483648 is one more than a signed 32-bit integer holds, so it is refused as an id instead
  // of wrapping round. Whatever follows "/contact_group/" is taken whole as the id, which is why
  // "/x" shows up in the message.
  const Case cases[] = {
      {"GET", "/contact_group/abc", "", 400, "invalid id value abc"},
      {"GET", "/contact_group/0", "", 400, "invalid id value 0"},
      {"GET", fmt::format("/contact_group/{}/x", id), "", 400, fmt::format("invalid id value {}/x", id)},
      {"PUT", "/contact_group/2147483648", "{}", 400, "invalid id value 2147483648"},
      {"POST", fmt::format("/contact_group/{}", id), "{}", 404, ""},
      {"PATCH", fmt::format("/contact_group/{}", id), "{}", 404, ""},
      {"PUT", "/contact_group", "{}", 404, ""},
      {"DELETE", "/contact_group/", "", 404, ""},
      {"POST", "/contact_group", "", 400, "unable to decode request JSON: "},
      {"POST", "/contact_group", "null", 400, "unable to decode request JSON: null"},
      {"POST", "/contact_group", "[1]", 400, "unable to decode contact group value from JSON data"},
      {"POST", "/contact_group", R"({"_cid":5})", 400, "invalid contact_group _cid: 5"},
      {"PUT", fmt::format("/contact_group/{}", id), R"({"_cid":5})", 400, "invalid contact_group _cid: 5"},
      // A value from the body in its default text form: a list's entries between brackets, blank
      // separated, an absent one as <nil>, an object as a map.
      {"POST", "/contact_group", R"({"escalations":[null,null,null,null]})", 400,
       "invalid contact_group escalations: must be length 5: [<nil> <nil> <nil> <nil>]"},
      {"PUT", fmt::format("/contact_group/{}", id), R"({"escalations":[{"after":60},null]})", 400,
       "invalid contact_group escalations: must be length 5: [map[after:60] <nil>]"},
      {"POST", "/contact_group", R"({"tags":["a",["b"]]})", 400, "invalid contact_group tags: [a [b]]"},
      {"DELETE", "/contact_group/999999", "", 404, "contact group not found"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, token_, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    if (!c.message.empty()) {
      EXPECT_TRUE(Message(a).starts_with(c.message)) << c.method << " " << c.path << " " << a.body;
    }
  }
}

// A contact's secret key is masked in a refusal and in every log line that holds the request's
// body: received, processed and the refusal's.
TEST_F(ContactGroupRoutesTest, ContactSecretsStayOutOfTheLogs) {
  // The contact information is a JSON document inside a JSON string, so its quotes reach the
  // server escaped and masking has to work on that nested form.
  const std::string contacts =
      R"("contacts":{"external":[{"method":"pagerduty","contact_info":"{\"service_key\":\"sk-7781\",\"account\":\"acme\"}"}]})";
  auto saved = Call("POST", "/contact_group", token_, R"({"name":"pd","group_type":"pagerduty",)" + contacts + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The number 7 as a name makes this body fail while it carries the same key as the saved one,
  // which covers the refusal's answer and log lines.
  auto refused = Call("POST", "/contact_group", token_, R"({"name":7,"group_type":"pagerduty",)" + contacts + "}");
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body.find("sk-7781"), std::string::npos) << refused.body;

  // These waits must come before the search below: on a log that is still empty, the check that
  // the key is absent would pass without proving anything.
  EXPECT_FALSE(mainOut_->WaitFor({"\"request_body\"", "pagerduty"}).empty());
  EXPECT_FALSE(accessOut_->WaitFor({"request received", "pagerduty"}).empty());
  EXPECT_FALSE(accessOut_->WaitFor({"request processed", "\"status\":400", "pagerduty"}).empty());
  for (const auto& out : {mainOut_, accessOut_})
    for (const auto& line : out->Lines()) EXPECT_EQ(line.find("sk-7781"), std::string::npos) << line;
}

TEST_F(ContactGroupRoutesTest, AnotherAccountsCallerSeesAndChangesNothing) {
  const int id = Create("ops");
  const std::string path = "/contact_group/" + std::to_string(id);
  EXPECT_EQ(Call("GET", path, strangerToken_).status, 404);
  EXPECT_EQ(Call("DELETE", path, strangerToken_).status, 404);
  auto put = Call("PUT", path, strangerToken_, R"({"name":"taken"})");
  ASSERT_EQ(put.status, 200) << put.body;  // an id the account lacks saves a new group of its own
  EXPECT_NE(Body(put)["_cid"], path);
  // In SQL the text "ops" joined to the boolean true gives "opstrue", so one value shows that
  // neither the rename nor the delete touched the row.
  EXPECT_EQ(Side(fmt::format("SELECT name || active FROM contact_groups WHERE contact_group_id = {}", id)), "opstrue");
  // The single entry is the group that the PUT above created for the stranger's own account.
  EXPECT_EQ(Body(Call("GET", "/contact_group", strangerToken_)).size(), 1u);
}

}  // namespace
}  // namespace dravik::server
