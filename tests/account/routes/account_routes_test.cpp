// The account routes through both listeners, the chain and real API tokens, over the real
// PostgreSQL and memcached: each dispatcher's table, ids of a path, bodies, who may create and
// cancel, and the sample rate over a stand-in time-series gateway.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/lumbra.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_service.h"
#include "server/store_routes_fixture.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

using testing_support::Answer;

// A time-series gateway that knows every account's cluster and answers ZELK queries with a fixed
// response, remembering the record it was handed.
class FakeGateway final : public LumbraGateway, public account::Lumbra {
 public:
  void Close() override {}
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context&, std::int32_t) override { return 1; }
  // Keeps a copy of the query while holding the lock, since the record belongs to the caller and
  // the test looks at it after the request is over.
  lumbra::ZELKAnswer GetZELKQuery(const request::Context&, const lumbra::ZELKQuery* query) override {
    std::lock_guard lock(mu);
    records.push_back(*query);
    return {response, false, std::nullopt};
  }

  // Guards `records`; a test takes it too before it looks at what the gateway was handed.
  std::mutex mu;
  std::vector<lumbra::ZELKQuery> records;
  // Null until a test sets it. A null response without an error stands for a query that found
  // nothing, which the route answers with an empty list.
  std::shared_ptr<const lumbra::DF4Response> response;
};

class AccountRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  // The order matters: Seed builds on the base fixture's `base_` and `db_`, and `super_` has its
  // value only after Seed, so the super user can be configured only then. The gateway factory is
  // saved before a test can replace it.
  void SetUp() override {
    StoreRoutesTest::SetUp();
    Seed();
    config::SetInteger(config::keys::SuperUserID, super_);
    savedGateway_ = newLumbraClient;
  }
  // The callback names the cache entries that belong to one id. The same number can be a user,
  // account A or account B, so both URL spellings are listed: id 100 gives the keys for `a100` and
  // `b100`.
  void TearDown() override {
    Stop([this](int id) {
      return std::vector<std::string>{cache::KeyUser(id), cache::KeyAccount(id),
                                      cache::KeyAccountURL(fmt::format("a{}", id)),
                                      cache::KeyAccountURL(fmt::format("b{}", id))};
    });
    // The factory is a global, so leaving the fake in place would hand this test's gateway to
    // whatever runs next in the process.
    newLumbraClient = savedGateway_;
  }
  // Replaces the global factory before ConnectLumbra asks it for a client. The lambda holds the
  // gateway by shared pointer, so the server and the test see the same object, and a response set
  // after the start still reaches later requests.
  void StartWithGateway() {
    Start([g = gateway_](Server& s) {
      newLumbraClient = [g](Server&) -> std::shared_ptr<LumbraGateway> { return g; };
      ASSERT_TRUE(s.ConnectLumbra());
    });
  }

  // Account A holds its admin, a reader, a member whose role carries no rights (the chain refuses
  // its token), and the super user; account B holds a stranger. One token each.
  void Seed() {
    // Users and accounts are numbered from the same base, so `admin_` equals `account_` and
    // `reader_` equals `other_`. They live in different tables and don't clash; together they take
    // `base_` to `base_ + 4`.
    account_ = base_;
    other_ = base_ + 1;
    admin_ = base_;
    reader_ = base_ + 1;
    blind_ = base_ + 2;
    super_ = base_ + 3;
    stranger_ = base_ + 4;
    // The stranger gets no API token; its calls go through CallAsOutsider, which signs a JWT
    // instead.
    for (auto* t : {&adminToken_, &readerToken_, &blindToken_, &superToken_}) *t = toolkit::NewUUID();
    // Roles 1 and 3 are used but not inserted, so the database must already hold them; only role
    // 90 is added, with an empty bitmask. With a base of 100 this gives accounts `a100` and `b101`
    // and users 100 to 104, where 102 has role 90 and 104 belongs to account 101 alone. Account B
    // starts with a NULL data URL.
    db_->Exec(fmt::format(
        "INSERT INTO roles (role_id, role_name, permission_bitmask) VALUES (90, 'None', 0);"
        "INSERT INTO accounts (account_id, account_name, account_url, status, kavu_data_url) VALUES"
        " ({0}, 'a{0}', 'a{0}', 'active', 'http://data-a.example.test'),"
        " ({1}, 'b{1}', 'b{1}', 'active', NULL);"
        "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
        " ({2}, 'admin{2}@example.test', 'Ad', 'Min', 'h', true, now()),"
        " ({3}, 'reader{3}@example.test', 'Rea', 'Der', 'h', true, now()),"
        " ({4}, 'blind{4}@example.test', 'Bl', 'Ind', 'h', true, now()),"
        " ({5}, 'super{5}@example.test', 'Su', 'Per', 'h', true, now()),"
        " ({6}, 'stranger{6}@example.test', 'Stran', 'Ger', 'h', true, now());"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({2}, {0}, 1), ({3}, {0}, 3),"
        " ({4}, {0}, 90), ({5}, {0}, 1), ({6}, {1}, 1);"
        "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
        " ('{7}', {0}, 1, 'active', {2}, false), ('{8}', {0}, 3, 'active', {3}, false),"
        " ('{9}', {0}, 90, 'active', {4}, false), ('{10}', {0}, 1, 'active', {5}, false);",
        account_, other_, admin_, reader_, blind_, super_, stranger_, adminToken_, readerToken_, blindToken_,
        superToken_));
  }

  // A caller of account A that holds no role in it: signed in by its own JWT with read rights, it
  // may still not read the account.
  Answer CallAsOutsider(const std::string& path) {
    // The token claims account A and read permission, while user_account_role lists the stranger
    // only under account B. The claim alone gets the request past the chain, so the answer shows
    // what the role lookup in the handler decides.
    const std::string jwt = testing_support::RoutesServer::JWTHeader({account_, stranger_, request::PermRead});
    return testing_support::Send("GET", "http://" + srv_->ListenAddress(std::string(ListenerPublic)) + path, "",
                                 {jwt});
  }
  Answer Internal(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = {}) {
    return CallOn(ListenerInternal, method, path, token, body);
  }
  std::string CID(int id) const { return "/account/" + std::to_string(id); }
  // The column name goes into the SQL text as it is, so pass only literals. The value is read
  // straight from the database, past the routes and their cache.
  std::string Column(const std::string& column, int id) const {
    return Side(fmt::format("SELECT {} FROM accounts WHERE account_id = {}", column, id));
  }

  std::shared_ptr<FakeGateway> gateway_ = std::make_shared<FakeGateway>();
  LumbraClientFactory savedGateway_;
  int account_ = 0, other_ = 0;
  int admin_ = 0, reader_ = 0, blind_ = 0, super_ = 0, stranger_ = 0;
  std::string adminToken_, readerToken_, blindToken_, superToken_;
};

TEST_F(AccountRoutesTest, DispatchersAndIdsOfAPath) {
  Start();
  // `current` stands for the account of the token, so the answer must carry the same id as the
  // read by number below.
  auto current = Call("GET", "/account/current", readerToken_);
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(Body(current)["_cid"], CID(account_));
  EXPECT_EQ(Body(current)["name"], fmt::format("a{}", account_));
  EXPECT_TRUE(current.body.ends_with("}\n"));

  auto byID = Call("GET", CID(account_), readerToken_);
  ASSERT_EQ(byID.status, 200) << byID.body;
  EXPECT_EQ(Body(byID)["_cid"], CID(account_));

  // The internal listener hands what it does not take itself to the public routes.
  auto internalRead = Internal("GET", CID(account_), readerToken_);
  EXPECT_EQ(internalRead.status, 200) << internalRead.body;
  EXPECT_EQ(Body(internalRead)["_cid"], CID(account_));

  // An id must be a positive 32-bit number with nothing after it: 2147483648 is one more than the
  // largest allowed, and the slash in `12/` counts as part of the id. `sample_rate/x` isn't the
  // sample rate route, so it is read as an id as well.
  for (const auto& [sent, text] : std::vector<std::pair<std::string, std::string>>{
           {"0", "0"}, {"-3", "-3"}, {"abc", "abc"}, {"12/", "12/"}, {"sample_rate/x", "sample_rate/x"},
           {"2147483648", "2147483648"}}) {
    auto a = Call("GET", "/account/" + sent, readerToken_);
    EXPECT_EQ(a.status, 400) << sent;
    EXPECT_EQ(Message(a), "invalid id value " + text);
  }
  // `%25` is an escaped percent sign, so one decoding leaves `%zz`, which is no valid escape. The
  // message quotes the path in that once-decoded form.
  auto badPath = Call("GET", "/account/%25zz", readerToken_);
  EXPECT_EQ(badPath.status, 400);
  EXPECT_EQ(Message(badPath), "invalid path /account/%zz");

  // Sent with the super user's token, so that a 404 means the public table has no such route, not
  // that the caller lacks rights. POST and DELETE do exist on the internal listener.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/account"}, {"GET", "/accounts"}, {"POST", "/account"}, {"POST", "/account/"},
           {"DELETE", CID(account_)}, {"PATCH", CID(account_)}}) {
    auto a = Call(method, path, superToken_, "{}");
    EXPECT_EQ(a.status, 404) << method << " " << path << " " << a.body;
  }
  EXPECT_EQ(Internal("PATCH", CID(account_), superToken_, "{}").status, 404);
  // The DELETE sent to the public listener must have left the row alone, not just answered 404.
  EXPECT_EQ(Column("status", account_), "active");
}

TEST_F(AccountRoutesTest, ListAnswersTheOwnAccountOrNothing) {
  Start();
  auto mine = Call("GET", "/account", readerToken_);
  ASSERT_EQ(mine.status, 200) << mine.body;
  auto list = Body(mine);
  ASSERT_EQ(list.size(), 1u) << mine.body;
  EXPECT_EQ(list[0]["_cid"], CID(account_));
  // Paging parameters have no effect: page 9 with size 1 would lie past the only account, yet the
  // body is the same as without them.
  EXPECT_EQ(Call("GET", "/account/?size=1&page=9", readerToken_).body, mine.body);

  // Without a role in the account the list is empty with status 200, while the same caller reading
  // by id gets a 404.
  auto outsider = CallAsOutsider("/account");
  ASSERT_EQ(outsider.status, 200) << outsider.body;
  EXPECT_EQ(outsider.body, "[]\n");
  EXPECT_EQ(outsider.Header("x-qorvanta-more-items"), "");
  auto byID = CallAsOutsider(CID(account_));
  EXPECT_EQ(byID.status, 404) << byID.body;
  EXPECT_EQ(Message(byID), "account not found");
  // A token without rights is turned away before the handler, so it sees a 403 where the outsider
  // got an empty list.
  EXPECT_EQ(Call("GET", "/account", blindToken_).status, 403);
}

TEST_F(AccountRoutesTest, PutUpdatesTheAccountOfThePathAndOnlyInternallyItsDataURL) {
  Start();
  // The body names account B although the path names account A, so the checks can tell which of
  // the two decides. The doubled braces are fmt escapes for single ones.
  const std::string body = fmt::format(
      R"({{"_cid":"/account/{}","name":"Renamed","_kavu_data_url":"http://moved.example.test"}})", other_);
  auto pub = Call("PUT", CID(account_), adminToken_, body);
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(Body(pub)["_cid"], CID(account_));
  EXPECT_EQ(Body(pub)["name"], "Renamed");
  EXPECT_EQ(Column("account_name", account_), "Renamed");
  // The public listener accepts the request and changes the name, but leaves the data URL in the
  // body without effect.
  EXPECT_EQ(Column("kavu_data_url", account_), "http://data-a.example.test");
  EXPECT_EQ(Column("account_name", other_), fmt::format("b{}", other_));

  // The same body sent to the internal listener does move the data URL, and `current` again means
  // the token's account.
  auto internal = Internal("PUT", "/account/current", adminToken_, body);
  ASSERT_EQ(internal.status, 200) << internal.body;
  EXPECT_EQ(Column("kavu_data_url", account_), "http://moved.example.test");

  auto readOnly = Call("PUT", CID(account_), readerToken_, R"({"name":"X"})");
  EXPECT_EQ(readOnly.status, 403) << readOnly.body;
  EXPECT_EQ(Column("account_name", account_), "Renamed");

  // Covers an empty body, a truncated one, a wrong top-level type and wrong field types, for both
  // update and create. The super user's token keeps a missing right from answering first.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", CID(account_)}, {"POST", "/account"}}) {
    for (const auto& bad : std::vector<std::string>{"", "{", "[1]", R"({"name":5})", R"({"users":{}})"}) {
      auto a = Internal(method, path, superToken_, bad);
      EXPECT_EQ(a.status, 400) << method << " " << bad;
      EXPECT_TRUE(Message(a).starts_with("unable to decode request JSON: ")) << bad << " " << a.body;
      // The prefix alone isn't enough; the decoder's reason has to follow it.
      EXPECT_GT(Message(a).size(), std::string("unable to decode request JSON: ").size()) << bad;
    }
  }
  // A bad id is answered before the body is read.
  EXPECT_EQ(Message(Call("PUT", "/account/0", adminToken_, "{")), "invalid id value 0");
}

TEST_F(AccountRoutesTest, OnlyTheSuperUserCreatesAndCancelsOnTheInternalListener) {
  Start();
  // Built on `base_`, the URL is one the count below can look up exactly.
  const std::string body = fmt::format(R"({{"name":"New","_ui_base_url":"new{}","_account_uuid":"{}"}})", base_,
                                       toolkit::NewUUID());
  // The admin and the super user both hold role 1 in account A, so it is the configured super user
  // id that tells them apart, not the role.
  auto refused = Internal("POST", "/account", adminToken_, body);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Message(refused), "unable to create account: invalid user");

  auto created = Internal("POST", "/account/", superToken_, body);
  ASSERT_EQ(created.status, 200) << created.body;
  auto account = Body(created);
  EXPECT_EQ(account["name"], "New");
  // The answer to a create carries a token for the new account, and it must not be empty.
  ASSERT_TRUE(account.contains("_auth_token")) << created.body;
  EXPECT_FALSE(account["_auth_token"].get<std::string>().empty());
  // A count of one also shows that the refused attempt left no row behind.
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM accounts WHERE account_url = 'new{}'", base_)), "1");

  auto notSuper = Internal("DELETE", CID(other_), adminToken_);
  EXPECT_EQ(notSuper.status, 403) << notSuper.body;
  EXPECT_EQ(Column("status", other_), "active");

  // The super user has no role in account B either, so the right to cancel comes from being the
  // super user. Cancelling keeps the row and changes its status.
  auto cancelled = Internal("DELETE", CID(other_), superToken_);
  EXPECT_EQ(cancelled.status, 204) << cancelled.body;
  EXPECT_EQ(cancelled.body, "");
  EXPECT_EQ(Column("status", other_), "canceled");

  // Comes last because it cancels the account that the super user's own token belongs to.
  auto own = Internal("DELETE", "/account/current", superToken_);
  EXPECT_EQ(own.status, 204) << own.body;
  EXPECT_EQ(Column("status", account_), "canceled");
}

// A plain Start installs no gateway, and the route reports that as 503 instead of an empty list.
TEST_F(AccountRoutesTest, SampleRateWithoutAGatewayIsUnavailable) {
  Start();
  auto a = Call("GET", "/account/sample_rate", readerToken_);
  EXPECT_EQ(a.status, 503) << a.body;
}

TEST_F(AccountRoutesTest, SampleRateAnswersInTheAskedForm) {
  StartWithGateway();
  auto response = std::make_shared<lumbra::DF4Response>();
  response->Ver = "DF4";
  response->Head.Count = 1;
  response->Head.Start = 120;
  response->Head.Period = 60;
  response->Meta = {tolvarkit::DF4Meta{"numeric", "rate", {}}};
  response->Data = {tolvarkit::DF4Data({tolvarkit::DF4Value(2.5)})};

  // The gateway's response is still null here, so this must run before it is set below.
  auto nothing = Call("GET", "/account/sample_rate", readerToken_);
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(nothing.body, "[]\n");

  gateway_->response = response;
  // No format, an empty one and `df4` in lower case all mean DF4; when the parameter is repeated,
  // the first value counts. The slash after `sample_rate` is accepted.
  for (const auto* query : {"", "?format=df4", "?format=DF4&format=DF1", "?format="}) {
    auto a = Call("GET", std::string("/account/sample_rate/") + query, readerToken_);
    ASSERT_EQ(a.status, 200) << query << " " << a.body;
    EXPECT_EQ(a.body,
              R"({"version":"DF4","head":{"count":1,"start":120,"period":60},"meta":[{"kind":"numeric","label":"rate"}],)"
              R"("data":[[2.5]]})"
              "\n")
        << query;
  }
  // An unknown format is answered like DF1, not refused. Each row is a time followed by the values
  // of the series, here 2.5 at 120.
  for (const auto* format : {"DF1", "x"}) {
    auto a = Call("GET", std::string("/account/sample_rate?format=") + format, readerToken_);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Body(a)["_period"], 60) << format;
    EXPECT_EQ(Body(a)["_data"], json::Value::parse("[[120,[2.5]]]")) << format;
  }
  {
    std::lock_guard lock(gateway_->mu);
    ASSERT_FALSE(gateway_->records.empty());
    // The query runs under the service's account, 1 by default, and not under the caller's.
    EXPECT_EQ(gateway_->records.back().AccountID, 1);
  }

  auto bad = Call("GET", "/account/sample_rate?metric_class=x", readerToken_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad), "invalid query metric_class value");
  // Without a role in the account the sample rate is a 404 too, the same as reading the account by
  // id.
  EXPECT_EQ(CallAsOutsider("/account/sample_rate").status, 404);
}

}  // namespace
}  // namespace dravik::server
