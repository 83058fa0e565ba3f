// The user routes through the public listener, the chain and real API tokens, over the real
// PostgreSQL and memcached: the list and its more-items header, ids of a path, and the rules of a
// PUT on names, e-mail addresses and contact methods.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_server_routes.h"
#include "server/store_routes_fixture.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

using testing_support::Answer;
using testing_support::Send;

// SetUp derives every id from base_, writes the rows and only then starts the server. The tests
// send requests with one of the three tokens and check the answer, and where a stored value
// matters they read it back with SQL through Side.
class UserRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    // Account and user ids are drawn from the same numbers: account_ equals caller_, and other_
    // equals reader_. They are keys of different tables, so the rows do not collide.
    account_ = base_;
    other_ = base_ + 1;
    Seed();
    // super_ gets its value in Seed, so this has to come after it. It comes before Start so that
    // the server finds the setting in place from its first request.
    config::SetInteger(config::keys::SuperUserID, super_);
    Start();
  }
  void TearDown() override {
    Stop([](int id) { return std::vector<std::string>{cache::KeyUser(id)}; });
  }

  // Account A holds the caller (role Normal, bits 6), a reader (Read Only), a colleague and the
  // super user; account B holds a stranger. One token each.
  void Seed() {
    caller_ = base_;
    reader_ = base_ + 1;
    colleague_ = base_ + 2;
    super_ = base_ + 3;
    stranger_ = base_ + 4;
    // Token records are cached under the token's text in a memcached that outlives the test, so
    // fresh UUIDs keep a test from meeting a record left by an earlier run.
    for (auto* t : {&callerToken_, &readerToken_, &superToken_}) *t = toolkit::NewUUID();
    // The placeholders are positional: {0} and {1} are the accounts, {2} to {6} the users in the
    // order of the arguments, {7} to {9} the tokens. A new argument belongs at the end, or the
    // numbers in the SQL shift. Only the caller, the reader and the super user have a token; the
    // colleague and the stranger are just targets of requests.
    db_->Exec(fmt::format(
        "INSERT INTO accounts (account_id, account_name, account_url, status) VALUES ({0}, 'a{0}', 'a{0}', 'active'),"
        " ({1}, 'b{1}', 'b{1}', 'active');"
        "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
        " ({2}, 'caller{2}@example.test', 'Cal', 'Ler', 'h', true, now()),"
        " ({3}, 'reader{3}@example.test', 'Rea', 'Der', 'h', true, now()),"
        " ({4}, 'colleague{4}@example.test', 'Col', 'League', 'h', true, now()),"
        " ({5}, 'super{5}@example.test', 'Su', 'Per', 'h', true, now()),"
        " ({6}, 'stranger{6}@example.test', 'Stran', 'Ger', 'h', true, now());"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({2}, {0}, 2), ({3}, {0}, 3),"
        " ({4}, {0}, 2), ({5}, {0}, 1), ({6}, {1}, 2);"
        "INSERT INTO user_contact_info (user_id, contact_method, contact_info, last_modified_by) VALUES"
        " ({4}, 'sms', '+15550001', 0), ({4}, 'xmpp', 'col@chat.test', 0), ({4}, 'email', 'col@mail.test', 0);"
        "INSERT INTO user_external_services (user_id, service_name, service_id) VALUES ({4}, 'victorops', 'vo-1');"
        "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
        " ('{7}', {0}, 2, 'active', {2}, false), ('{8}', {0}, 3, 'active', {3}, false),"
        " ('{9}', {0}, 1, 'active', {5}, false);",
        account_, other_, caller_, reader_, colleague_, super_, stranger_, callerToken_, readerToken_, superToken_));
  }

  // Serves both as the request path of a user and as the "_cid" value expected in a body.
  std::string CID(int id) const { return "/user/" + std::to_string(id); }

  int account_ = 0, other_ = 0;
  int caller_ = 0, reader_ = 0, colleague_ = 0, super_ = 0, stranger_ = 0;
  std::string callerToken_, readerToken_, superToken_;
};

TEST_F(UserRoutesTest, ListPagesWithTheMoreItemsHeaderAndContactInfoAsObjects) {
  // Two of the account's four users fit on the page, so two remain and the header must say so.
  auto page = Call("GET", "/user?size=2", callerToken_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("x-qorvanta-more-items"), "true");
  EXPECT_EQ(Body(page).size(), 2u);

  // "/user/" lists like "/user"; the account's four users, the stranger not among them.
  auto all = Call("GET", "/user/?size=20", callerToken_);
  ASSERT_EQ(all.status, 200) << all.body;
  // Twenty places for four users leave nothing over, and the header then reads as empty instead of
  // "false".
  EXPECT_EQ(all.Header("x-qorvanta-more-items"), "");
  ASSERT_TRUE(all.body.ends_with("]\n"));
  auto list = Body(all);
  ASSERT_EQ(list.size(), 4u) << all.body;
  // Users are picked out by "_cid", so the test does not depend on the order of the list. One that
  // is missing stays a null value and fails the is_object checks below.
  json::Value colleague, caller;
  for (const auto& u : list) {
    EXPECT_NE(u["_cid"], CID(stranger_));
    if (u["_cid"] == CID(colleague_)) colleague = u;
    if (u["_cid"] == CID(caller_)) caller = u;
  }
  ASSERT_TRUE(caller.is_object()) << all.body;
  // Comparing the whole text pins the field set: a caller without contact rows still gets an empty
  // "contact_info" object, and no password or other column slips into the answer.
  EXPECT_EQ(json::Write(caller),
            fmt::format(R"({{"_cid":"/user/{0}","contact_info":{{}},"email":"caller{0}@example.test",)"
                        R"("firstname":"Cal","lastname":"Ler"}})",
                        caller_));
  ASSERT_TRUE(colleague.is_object()) << all.body;
  // Three of these come from user_contact_info and "victorops" from user_external_services; the
  // answer merges both tables into one object.
  EXPECT_EQ(colleague["contact_info"],
            json::Value({{"email", "col@mail.test"}, {"sms", "+15550001"}, {"victorops", "vo-1"},
                         {"xmpp", "col@chat.test"}}));

  auto bad = Call("GET", "/user?size=-1", callerToken_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad), "invalid query size value -1");
}

TEST_F(UserRoutesTest, PathIdsAndRoutes) {
  // "current" stands for the user of the token, here the reader.
  auto me = Call("GET", "/user/current", readerToken_);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Body(me)["_cid"], CID(reader_));
  EXPECT_EQ(Body(me)["contact_info"], json::Value::object());

  auto byID = Call("GET", CID(colleague_), readerToken_);
  ASSERT_EQ(byID.status, 200) << byID.body;
  EXPECT_EQ(Body(byID)["firstname"], "Col");

  // "%2B" arrives as "+" after the first decoding: a signed number.
  auto signedID = Call("GET", "/user/%2B" + std::to_string(colleague_), readerToken_);
  EXPECT_EQ(signedID.status, 200) << signedID.body;

  // Each pair holds the id as the message shows it and as the path sends it; they differ only
  // where "%2B" decodes to "+". Zero and negative numbers are refused like text, and 2147483648 is
  // one more than a signed 32-bit integer holds. A trailing slash counts as part of the id, so
  // "current/" is not "current".
  for (const auto& [text, sent] : std::vector<std::pair<std::string, std::string>>{
           {"0", "0"}, {"-3", "-3"}, {"abc", "abc"}, {"2147483648", "2147483648"}, {"current/", "current/"},
           {"12/", "12/"}, {"+-1", "%2B-1"}}) {
    auto a = Call("GET", "/user/" + sent, callerToken_);
    EXPECT_EQ(a.status, 400) << text;
    EXPECT_EQ(Message(a), "invalid id value " + text);
  }
  // The first decoding turns "%25zz" into "%zz". The second finds no hex digits after the percent
  // sign and fails, and the message quotes the path as it stood between the two.
  auto badPath = Call("GET", "/user/%25zz", callerToken_);
  EXPECT_EQ(badPath.status, 400);
  EXPECT_EQ(Message(badPath), "invalid path /user/%zz");
  // A percent sign followed by two hex digits is decoded once more.
  const std::string digits = std::to_string(colleague_);
  // With an id starting with "4", the path carries "%2534": the first decoding gives "%34", the
  // second "4", and the rest of the digits follow unchanged.
  auto twice = Call("GET", "/user/%25" + fmt::format("{:02X}", static_cast<int>(digits[0])) + digits.substr(1),
                    callerToken_);
  EXPECT_EQ(twice.status, 200) << twice.body;

  // The stranger exists, but in the other account, and the answer does not reveal that: it is a
  // plain "not found" and not a refusal.
  auto hidden = Call("GET", CID(stranger_), callerToken_);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(Message(hidden), "user not found");

  // A PUT needs an id in the path, and the other pairs have no route either. The caller's token is
  // sent along, so the 404 is not about missing credentials.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/user"}, {"PUT", "/user/"}, {"POST", "/user"}, {"DELETE", CID(caller_)}, {"GET", "/users"}}) {
    auto a = Call(method, path, callerToken_, "{}");
    EXPECT_EQ(a.status, 404) << method << " " << path << " " << a.body;
  }
  // Send is called directly because this request must go out without a token. Any 4xx status will
  // do.
  auto anonymous = Send("GET", "http://" + srv_->ListenAddress(std::string(ListenerPublic)) + "/user");
  EXPECT_EQ(anonymous.status / 100, 4);
}

TEST_F(UserRoutesTest, PutChangesNamesButNeverClearsThem) {
  // "_cid" names another user: the user of the path is saved.
  auto a = Call("PUT", CID(colleague_), callerToken_,
                fmt::format(R"({{"_cid":"/user/{}","firstname":"Colin","lastname":"","unknown":1}})", caller_));
  ASSERT_EQ(a.status, 200) << a.body;
  auto saved = Body(a);
  EXPECT_EQ(saved["_cid"], CID(colleague_));
  EXPECT_EQ(saved["firstname"], "Colin");
  // An empty string in the body leaves the stored name alone, and so does a field that is absent,
  // as the e-mail address below shows.
  EXPECT_EQ(saved["lastname"], "League");
  EXPECT_EQ(saved["email"], fmt::format("colleague{}@example.test", colleague_));
  EXPECT_EQ(Side(fmt::format("SELECT firstname FROM users WHERE user_id = {}", caller_)), "Cal");

  // The stored record (and its cache entry) answers the next read.
  auto read = Call("GET", CID(colleague_), readerToken_);
  EXPECT_EQ(Body(read)["firstname"], "Colin");

  // The reader may not even change its own record, because the token's role decides before the
  // question of whose record it is.
  auto readOnly = Call("PUT", CID(reader_), readerToken_, R"({"firstname":"X"})");
  EXPECT_EQ(readOnly.status, 403);
  EXPECT_EQ(Message(readOnly), "write permission is required to perform this request");

  // For a user of another account a PUT answers 404 just as a GET does, and the row is read back
  // to show that nothing was written.
  auto hidden = Call("PUT", CID(stranger_), callerToken_, R"({"firstname":"X"})");
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  EXPECT_EQ(Side(fmt::format("SELECT firstname FROM users WHERE user_id = {}", stranger_)), "Stran");
}

TEST_F(UserRoutesTest, PutBodiesThatDoNotDecode) {
  // In turn: no body, a cut-off object, a top level that is not an object, and three values of the
  // wrong type, the last one nested inside "contact_info".
  for (const auto& body : std::vector<std::string>{"", "{", "[1]", R"({"firstname":5})", R"({"contact_info":[]})",
                                                    R"({"contact_info":{"sms":1}})"}) {
    auto a = Call("PUT", CID(caller_), callerToken_, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(Message(a).starts_with("unable to decode request JSON: ")) << body << " " << a.body;
    // The prefix must be followed by some detail, whose wording is left open.
    EXPECT_GT(Message(a).size(), std::string("unable to decode request JSON: ").size());
  }
}

TEST_F(UserRoutesTest, OnlyTheUserItselfOrTheSuperUserChangesAnEmailAddress) {
  const std::string mine = fmt::format("caller{}@example.test", caller_);
  const std::string theirs = fmt::format("colleague{}@example.test", colleague_);

  // The same token may change this colleague's names, so the refusal is about the address alone.
  auto other = Call("PUT", CID(colleague_), callerToken_, R"({"email":"taken@example.test"})");
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_EQ(Body(other)["code"], "Forbidden");
  EXPECT_EQ(Side(fmt::format("SELECT email FROM users WHERE user_id = {}", colleague_)), theirs);

  // The unchanged address may be sent back with other changes.
  auto same = Call("PUT", CID(colleague_), callerToken_, R"({"email":")" + theirs + R"(","lastname":"L2"})");
  EXPECT_EQ(same.status, 200) << same.body;

  auto own = Call("PUT", "/user/current", callerToken_, R"({"email":"new-)" + mine + R"("})");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Body(own)["email"], "new-" + mine);

  // superToken_ belongs to the user id that SetUp stored under SuperUserID.
  auto bySuper = Call("PUT", CID(colleague_), superToken_, R"({"email":"moved-)" + theirs + R"("})");
  ASSERT_EQ(bySuper.status, 200) << bySuper.body;
  EXPECT_EQ(Side(fmt::format("SELECT email FROM users WHERE user_id = {}", colleague_)), "moved-" + theirs);
}

TEST_F(UserRoutesTest, PutContactMethods) {
  // Reads both contact tables afresh on each call and joins them into one string, columns split by
  // commas and rows by semicolons. Comparing two such strings shows a write to either table.
  const auto rows = [&] {
    return Side(fmt::format("SELECT contact_method, contact_info FROM user_contact_info WHERE user_id = {} "
                            "ORDER BY 1",
                            colleague_)) +
           " | " +
           Side(fmt::format("SELECT service_name, service_id FROM user_external_services WHERE user_id = {}",
                            colleague_));
  };
  const std::string before = rows();

  // As a GET shows it, "email" is among the methods, but it cannot be written back.
  auto refused = Call("PUT", CID(colleague_), callerToken_, R"({"contact_info":{"email":"x@mail.test"}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Message(refused), "invalid user contact info contact method email");
  EXPECT_EQ(rows(), before);

  // An empty "contact_info" does not mean "remove all methods"; it changes as little as leaving
  // the field out.
  for (const auto& body : {std::string(R"({"contact_info":{}})"), std::string(R"({"firstname":"Col"})")}) {
    auto a = Call("PUT", CID(colleague_), callerToken_, body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(rows(), before) << body;
  }

  // Naming only an external service updates its row and leaves the rows of user_contact_info as
  // they were.
  auto vo = Call("PUT", CID(colleague_), callerToken_, R"({"contact_info":{"victorops":"vo-2"}})");
  ASSERT_EQ(vo.status, 200) << vo.body;
  EXPECT_EQ(rows(), "email,col@mail.test;sms,+15550001;xmpp,col@chat.test | victorops,vo-2");

  // One method of user_contact_info replaces that table's whole set for the user: "email" and
  // "xmpp" go, although the body does not mention them. The external service is kept apart and
  // survives.
  auto sms = Call("PUT", CID(colleague_), callerToken_, R"({"contact_info":{"sms":"+15550002"}})");
  ASSERT_EQ(sms.status, 200) << sms.body;
  EXPECT_EQ(rows(), "sms,+15550002 | victorops,vo-2");
  EXPECT_EQ(Body(sms)["contact_info"], json::Value({{"sms", "+15550002"}, {"victorops", "vo-2"}}));
}

// A token whose role is lowered in the database keeps the rights of its cached record until the
// record goes; the reload of every token is how an operator brings the cache in line at once.
TEST_F(UserRoutesTest, TheTokenReloadReplacesACachedRecordWithTheRoleTheDatabaseHolds) {
  const std::string admin = toolkit::NewUUID();
  db_->Exec(fmt::format("INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, "
                        "is_account_token) VALUES ('{}', {}, 1, 'active', {}, false)",
                        admin, account_, caller_));
  // The first use stores the token's record, with the admin role.
  ASSERT_EQ(Call("PUT", "/user/current", admin, R"({"firstname":"Al"})").status, 200);
  // Without a cached record the later refusal would prove nothing, since the role would simply be
  // read from the database.
  ASSERT_TRUE(srv_->Cache()->Get(request::Context(), cache::KeyAuthToken(admin)));

  // The update goes past the server, so the cached record still carries role 1 until the sync
  // below.
  db_->Exec(fmt::format("UPDATE api_auth_tokens SET role_id = 3 WHERE auth_token = '{}'", admin));
  auto sync = CallOn(ListenerInternal, "POST", "/token/sync", superToken_);
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.body, "{\"success\":true}\n");

  auto write = Call("PUT", "/user/current", admin, R"({"firstname":"Bo"})");
  EXPECT_EQ(write.status, 403) << write.body;
  EXPECT_EQ(Message(write), "write permission is required to perform this request");
  // "Al" was written while the token still had role 1; the refused "Bo" must not have reached the
  // row.
  EXPECT_EQ(Side(fmt::format("SELECT firstname FROM users WHERE user_id = {}", caller_)), "Al");
  auto read = Call("GET", "/user/current", admin);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Body(read)["firstname"], "Al");

  // The two requests above used the token as well, so this checks what the entry holds by now and
  // not which call wrote it.
  auto cached = srv_->Cache()->Get(request::Context(), cache::KeyAuthToken(admin));
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_NE(cached->Value.find("\"role_id\":3"), std::string::npos) << cached->Value;
}

}  // namespace
}  // namespace dravik::server
