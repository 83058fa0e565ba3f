// The account service against PostgreSQL and memcached: who may do what, what a read gathers, an
// update's invites and members reconciled in one transaction, creation and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/service.h"
#include "cache/keys.h"
#include "config/keys_account.h"
#include "config/keys_auth.h"
#include "config/keys_server_routes.h"
#include "request/jwt.h"
#include "toolkit/parse_number.h"
#include "store_fixture.h"
#include "support/token_caller.h"

namespace dravik::account {
namespace {

using db::testing::StoreTest;

// The real store, with one named operation made to fail.
class FaultyStore final : public AccountStore {
 public:
  using AccountStore::AccountStore;
  // Name of the override to fail, compared as an exact string. While it is empty every call goes
  // straight to the real store, so tests that leave it alone run against normal behaviour.
  std::string failing;

  errors::Result<db::AccountLimits> CreateAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        db::AccountLimits v) override {
    // The error is returned before the base class is called, so the failing step itself writes
    // nothing. What earlier steps wrote in the same transaction is then up to the caller to roll
    // back, and that is what the failure tests look at.
    if (failing == "CreateAccountLimits") return std::unexpected(injected());
    return AccountStore::CreateAccountLimits(ctx, tx, std::move(v));
  }
  errors::Result<db::AuthToken> CreateAuthToken(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const db::AuthToken* v) override {
    if (failing == "CreateAuthToken") return std::unexpected(injected());
    return AccountStore::CreateAuthToken(ctx, tx, v);
  }
  errors::Result<std::vector<db::UserAccountRole>> SaveUserAccountRoles(
      const request::Context& ctx, sqldb::SQLTX* tx, std::span<const db::UserAccountRole* const> links) override {
    if (failing == "SaveUserAccountRoles") return std::unexpected(injected());
    return AccountStore::SaveUserAccountRoles(ctx, tx, links);
  }

 private:
  // The tests compare this text with the message the service returns, so changing it here means
  // changing them too.
  static errors::Error injected() { return errors::New(errors::ErrDatabase, "injected failure"); }
};

// Gives each test one account with three linked users, one per role, and two users with no link at
// all. Helpers build callers and request bodies, and read results back through SQL, so that a test
// checks the stored rows and not only what the service answers.
class ServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "account-service-test-key");
    // The service is built on the faulty store, and the fixture keeps its own pointer to the same
    // object. A test can therefore set `failing` after setup and have the next service call hit
    // it.
    faulty_ = std::make_shared<FaultyStore>(store_);
    service_ = std::make_shared<Service>(log_, faulty_, nullptr, cache_);

    account_ = insertAccount(fmt::format("acme{}", base_));
    owner_ = insertUser(fmt::format("owner{}@example.com", base_));
    member_ = insertUser(fmt::format("member{}@example.com", base_));
    reader_ = insertUser(fmt::format("reader{}@example.com", base_));
    outsider_ = insertUser(fmt::format("outsider{}@example.com", base_));
    // The staff user carries extended permissions "7" and gets no role link below. Whatever access
    // this user has in a test comes from those permissions alone.
    staff_ = insertUser(fmt::format("staff{}@example.com", base_), true, true, "7");
    // The owner is a column of the account row as well as a role link. Both are set, because the
    // member-list rules compare the submitted list with the account's owner.
    exec(fmt::format("UPDATE accounts SET account_owner = {} WHERE account_id = {}", owner_, account_));
    // Role ids as the tests use them: 1 is admin, 2 normal, 3 read-only. Permission bits run
    // differently: 1 is admin, 2 write, 4 read, so 7 asks for all three.
    link(owner_, 1);
    link(member_, 2);
    link(reader_, 3);
  }

  // Inserts the link directly in SQL, past the service and its checks. The service refuses to add
  // a user who is not yet a member through an update, so a fixture member has to be made this way.
  void link(std::int32_t user, std::int32_t role) const {
    exec(fmt::format("INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({}, {}, {})", user,
                     account_, role));
  }

  // A caller as the authentication stage leaves it: a JWT with the claims given.
  static request::Context caller(std::int32_t user, std::int32_t account, request::Permissions perm,
                                 std::int32_t token = 0) {
    return testsupport::TokenCaller({.AccountID = account, .UserID = user, .TokenID = token, .Perm = perm});
  }

  std::string accountName() const {
    return value(fmt::format("SELECT account_name FROM accounts WHERE account_id = {}", account_));
  }

  Account update(std::string_view body) const {
    auto parsed = Account::FromJSON(json::Value::parse(body));
    EXPECT_TRUE(parsed) << body;
    // EXPECT_TRUE does not stop the test, so a body that fails to parse falls back to an empty
    // Account. Calling value() on the failed result would throw and hide the message that prints
    // the body.
    Account a = parsed.value_or(Account{});
    // The JSON bodies in these tests carry no account id, so the target is filled in here, in the
    // same "/account/N" form that a read returns.
    a.CID = fmt::format("/account/{}", account_);
    return a;
  }

  // Renders the role links as one comparable string. With owner 5, member 6 and reader 7 the
  // fixture's links read "5:1,6:2,7:3". The ORDER BY makes the text independent of the order in
  // which rows were written.
  std::string members() const {
    return value(fmt::format("SELECT string_agg(user_id || ':' || role_id, ',' ORDER BY user_id, role_id) "
                             "FROM user_account_role WHERE account_id = {}",
                             account_));
  }

  std::shared_ptr<FaultyStore> faulty_;
  std::shared_ptr<Service> service_;
  std::int32_t account_ = 0, owner_ = 0, member_ = 0, reader_ = 0, outsider_ = 0, staff_ = 0;
};

// Walks the sources of permission. A token of the account in question is judged by its own bits
// alone: the outsider passes with 7, while the owner is refused with 4 despite holding the admin
// role. A token of another account counts for nothing, and the user's extended permissions and
// roles decide instead.
TEST_F(ServiceTest, CheckPermissionsByTokenExtendedPermissionsAndRoles) {
  const std::int32_t other = insertAccount(fmt::format("other{}", base_));
  struct Case {
    const char* name;
    request::Context ctx;
    request::Permissions perm;
    std::int32_t user;
    std::string refusal;  // empty: allowed
  };
  // Each row asks for access to `account_`; the account inside the caller may be another one. The
  // rows asking for 7 and 3 pin down combined bits: 7 is refused for lack of admin, whereas 3 is
  // not a known request and gets its own message.
  const Case cases[] = {
      {"own account token with admin bits", caller(outsider_, account_, 7, 5), 1, outsider_, ""},
      {"own account token, read bit only, asks admin", caller(owner_, account_, 4, 5), 1, owner_, "*"},
      {"other account token falls back to the user's roles", caller(owner_, other, 7, 5), 1, owner_, ""},
      {"other account token of an outsider", caller(outsider_, other, 7, 5), 1, outsider_,
       "unable to complete request without admin permission"},
      {"extended permissions 7 on any account", caller(staff_, other, 0), 1, staff_, ""},
      {"member admin", caller(owner_, account_, 0), 1, owner_, ""},
      {"normal member writes", caller(member_, account_, 0), 2, member_, ""},
      {"normal member is no admin", caller(member_, account_, 0), 7, member_,
       "unable to complete request without admin permission"},
      {"read-only member reads", caller(reader_, account_, 0), 4, reader_, ""},
      {"read-only member cannot write", caller(reader_, account_, 0), 2, reader_,
       "unable to complete request without write permission"},
      {"outsider cannot read", caller(outsider_, account_, 0), 4, outsider_,
       "unable to complete request without read permission"},
      {"outsider, unknown permission", caller(outsider_, account_, 0), 3, outsider_, "unknown permission required"},
  };
  for (const auto& c : cases) {
    auto st = service_->CheckPermissions(c.ctx, c.perm, account_, c.user);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(errors::ErrForbidden)) << c.name;
    // A "*" accepts any wording: the refusal and its Forbidden code matter for that row, not the
    // text.
    if (c.refusal != "*") {
      EXPECT_EQ(st.error().Msg, c.refusal) << c.name;
    }
  }
}

// A read collects contact groups, invites, usage and users from their own tables. A caller without
// read access gets NotFound, not Forbidden, so the answer looks the same as for an account that
// does not exist.
TEST_F(ServiceTest, ReadGathersListsAndRefusesNonMembersAsNotFound) {
  exec(fmt::format("INSERT INTO contact_groups (account_id) VALUES ({0}), ({0})", account_));
  exec(fmt::format("INSERT INTO invites (inviter_id, account_id, role, email) VALUES ({}, {}, 2, 'inv@example.com')",
                   owner_, account_));
  exec(fmt::format("INSERT INTO account_limits (account_id, metric_limit, metrics_used) VALUES ({}, 100000, 5)",
                   account_));

  auto refused = service_->GetAccountByID(caller(outsider_, account_, 0), account_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errors::ErrNotFound));
  EXPECT_EQ(refused.error().Msg, "account not found");

  auto read = service_->GetAccountByID(caller(reader_, account_, 0), account_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->CID, fmt::format("/account/{}", account_));
  EXPECT_EQ(read->OwnerCID, fmt::format("/user/{}", owner_));
  EXPECT_EQ(read->ContactGroups.size(), 2u);
  EXPECT_TRUE(read->ContactGroups[0].starts_with("/contact_group/"));
  ASSERT_TRUE(read->Invites);
  ASSERT_EQ(read->Invites->size(), 1u);
  // The invite was stored with role number 2 and comes back under the name "Normal". Comparing the
  // whole JSON text also proves that no other column, such as the inviter, is written out.
  EXPECT_EQ(json::Write((*read->Invites)[0].ToJSON()), R"({"email":"inv@example.com","role":"Normal"})");
  ASSERT_EQ(read->Usage.size(), 1u);
  EXPECT_EQ(read->Usage[0].Type, "Metrics");
  ASSERT_TRUE(read->Users);
  EXPECT_EQ(read->Users->size(), 3u);

  // Without a limits row the read answers without usage and logs nothing for it.
  exec("DELETE FROM account_limits");
  // The staff user has no role link, so this read passes on extended permissions. It also has to
  // notice a row deleted behind the service's back, which means usage may not be answered from an
  // earlier read.
  read = service_->GetAccountByID(caller(staff_, account_, 0), account_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->Usage.empty());
  EXPECT_FALSE(log_->Has("unable to get account usage limits"));
}

// Pins how the address is built. A customer domain puts the name in front of the host, otherwise
// the name goes into the path of the web domain. The scheme follows the web domain even when the
// customer domain supplies the host, as the last row shows. The name is trimmed, and a blank name
// or no domain at all gives an empty string.
TEST_F(ServiceTest, UIBaseURLFromTheWebDomains) {
  struct Case {
    std::string web, customer, name, want;
  };
  const Case cases[] = {
      {"app.example.com", "cust.example.com", "acme ", "https://acme.cust.example.com/"},
      {"app.example.com", "", "acme", "https://app.example.com/account/acme/"},
      {"", "", "acme", ""},
      {"app.example.com", "", "  ", ""},
      {"web.dev.example.com", "", "acme", "http://web.dev.example.com/account/acme/"},
      {"local.example.com:8080", "cust.example.com", "acme", "http://acme.cust.example.com/"},
  };
  for (const auto& c : cases) {
    config::Set(config::keys::WebDomain, c.web);
    config::Set(config::keys::WebCustomerBaseDomain, c.customer);
    EXPECT_EQ(UIBaseURL(c.name), c.want) << c.web << " " << c.customer << " [" << c.name << "]";
  }

  // A read with neither domain keeps the stored URL name as it is.
  exec(fmt::format("UPDATE accounts SET account_url = 'acme{} ' WHERE account_id = {}", base_, account_));
  config::Set(config::keys::WebDomain, "");
  config::Set(config::keys::WebCustomerBaseDomain, "");
  auto read = service_->GetAccountByID(caller(owner_, account_, 0), account_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->UIBaseURL, fmt::format("acme{} ", base_));
  // Only the setting changes between the two reads, not the row. The new address appears because
  // it is built on each read from the stored name; a cached finished address would still show the
  // old form. The trailing space kept above is trimmed once a domain is there to build with.
  config::Set(config::keys::WebCustomerBaseDomain, "cust.example.com");
  read = service_->GetAccountByID(caller(owner_, account_, 0), account_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->UIBaseURL, fmt::format("https://acme{}.cust.example.com/", base_));
}

// Being able to read is not enough to save, and the refusal must leave the row alone. The staff
// user shows the opposite case: no membership, yet allowed through extended permissions. A null
// body yields an ordinary error.
TEST_F(ServiceTest, UpdatesNeedTheAdminBit) {
  const Account denied = update(R"({"name":"X"})");
  auto refused = service_->SaveAccount(caller(reader_, account_, 0), &denied);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errors::ErrForbidden));
  EXPECT_EQ(refused.error().Msg, "account access forbidden");
  EXPECT_NE(accountName(), "X");

  const Account body = update(R"({"name":"Renamed"})");
  auto saved = service_->SaveAccount(caller(staff_, account_, 0), &body);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Name, "Renamed");
  EXPECT_EQ(accountName(), "Renamed");

  auto none = service_->SaveAccount(caller(owner_, account_, 0), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Msg, "invalid account request");
}

TEST_F(ServiceTest, InvitesAreReconciledOnlyWhenListed) {
  exec(fmt::format("INSERT INTO invites (inviter_id, account_id, role, email) VALUES ({0}, {1}, 2, 'a@example.com'), "
                   "({0}, {1}, 2, 'b@example.com')",
                   owner_, account_));
  // Counts active invites only, so the test does not care whether a dropped invite is deleted or
  // merely switched off. With no active rows the aggregate has nothing to join and the comparison
  // is with an empty string.
  const auto pending = [&] {
    return value(fmt::format("SELECT string_agg(email || ':' || role, ',' ORDER BY email) FROM invites "
                             "WHERE account_id = {} AND active",
                             account_));
  };
  const auto ctx = caller(owner_, account_, 0);

  // A body without an "invites" key leaves the invites alone, which differs from an empty list.
  // Clients that only rename an account would otherwise wipe its pending invites.
  Account body = update(R"({"name":"Same"})");
  ASSERT_TRUE(service_->SaveAccount(ctx, &body));
  EXPECT_EQ(pending(), "a@example.com:2,b@example.com:2");

  body = update(R"({"invites":[{"email":"b@example.com","role":"Normal"},{"email":"c@example.com","role":"Normal"},
                               {"email":"c@example.com","role":"Admin"}]})");
  auto saved = service_->SaveAccount(ctx, &body);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(pending(), "b@example.com:2,c@example.com:1");

  // An empty list is still a list, so both remaining invites are withdrawn.
  body = update(R"({"invites":[]})");
  ASSERT_TRUE(service_->SaveAccount(ctx, &body));
  EXPECT_EQ(pending(), "");
}

// A submitted member list replaces the current one, within limits: the owner must be on it as
// "Admin", and a user who is not a member cannot be added, since joining goes through an invite.
// Each row breaks one rule and must leave the account as it was, which is why one `before` value
// serves all rows.
TEST_F(ServiceTest, MemberListsKeepTheOwnerAsAdminAndAddNobodyDirectly) {
  const auto ctx = caller(owner_, account_, 0);
  const std::string before = members();
  struct Case {
    std::string users;
    std::string code, message;
  };
  // Role names are matched with their case, so "admin" does not count as the owner's admin role. A
  // user reference that holds no number fails as InvalidValue, a different code from the rule
  // violations.
  const Case cases[] = {
      {R"([{"user":"/user/OWNER","role":"Admin"},{"user":"/user/42","role":"Normal"}])", "InvalidRequest",
       "unable to add user 42 directly to account"},
      {R"([{"user":"/user/MEMBER","role":"Normal"}])", "InvalidRequest", "unable to remove account owner from account"},
      {R"([])", "InvalidRequest", "unable to remove account owner from account"},
      {R"([{"user":"/user/OWNER","role":"admin"}])", "InvalidRequest", "unable to remove account owner admin role"},
      {R"([{"user":"/user/OWNER","role":"Admin"},{"user":"/user/who"}])", "InvalidValue", "invalid user CID: /user/who"},
  };
  for (const auto& c : cases) {
    std::string users = c.users;
    for (auto [mark, id] : {std::pair{std::string("OWNER"), owner_}, std::pair{std::string("MEMBER"), member_}}) {
      // User ids are known only at run time, so the markers are swapped for them here. The
      // replacement consists of digits and cannot contain the marker again, so the search ends.
      for (auto at = users.find(mark); at != std::string::npos; at = users.find(mark)) {
        users.replace(at, mark.size(), std::to_string(id));
      }
    }
    // The body also changes name and description, which are valid by themselves. If the account
    // row were saved apart from the member list, the new name would show up in the check below.
    const Account body = update(R"({"name":"Changed","description":"changed","users":)" + users + "}");
    auto saved = service_->SaveAccount(ctx, &body);
    ASSERT_FALSE(saved) << users;
    EXPECT_EQ(saved.error().CodeName, c.code) << users;
    EXPECT_EQ(saved.error().Msg, c.message) << users;
    // Nothing of the update is stored, account fields included.
    EXPECT_NE(accountName(), "Changed");
    EXPECT_EQ(members(), before);
  }
}

TEST_F(ServiceTest, RemovingAMembersLastRoleRetiresTheirTokens) {
  exec(fmt::format("INSERT INTO api_auth_tokens (auth_token, account_id, role_id, user_id, is_account_token) "
                   "VALUES (gen_random_uuid(), {}, 2, {}, false)",
                   account_, member_));
  // The member is left off the list and so loses the only role held; the reader stays but moves
  // from role 3 to role 2. The token row is kept and marked "retired" instead of being deleted.
  const Account body = update(fmt::format(
      R"({{"users":[{{"user":"/user/{}","role":"Admin"}},{{"user":"/user/{}","role":"Normal"}}]}})", owner_, reader_));
  auto saved = service_->SaveAccount(caller(owner_, account_, 0), &body);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(members(), fmt::format("{}:1,{}:2", owner_, reader_));
  EXPECT_EQ(value(fmt::format("SELECT status FROM api_auth_tokens WHERE user_id = {}", member_)), "retired");
  ASSERT_TRUE(saved->Users);
  EXPECT_EQ(saved->Users->size(), 2u);
}

TEST_F(ServiceTest, AFailurePartwayLeavesTheAccountAsItWas) {
  exec(fmt::format("INSERT INTO invites (inviter_id, account_id, role, email) VALUES ({}, {}, 2, 'a@example.com')",
                   owner_, account_));
  const std::string name = accountName();
  // The failure is placed at the role links while the body also renames the account and clears its
  // invites. All three kinds of change share one transaction, so the name, the one active invite
  // and the three links must all survive.
  faulty_->failing = "SaveUserAccountRoles";
  const Account body = update(fmt::format(
      R"({{"name":"Partway","invites":[],"users":[{{"user":"/user/{}","role":"Admin"}}]}})", owner_));
  auto saved = service_->SaveAccount(caller(owner_, account_, 0), &body);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Msg, "injected failure");
  EXPECT_EQ(accountName(), name);
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM invites WHERE account_id = {} AND active", account_)), 1);
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM user_account_role WHERE account_id = {}", account_)), 3);
  // The store's error reaches the caller unchanged, and the service logs its own line naming the
  // step that failed.
  EXPECT_TRUE(log_->Has("unable to save user account roles"));
  // A read after the rollback sees the stored account, not the one the transaction had cached.
  auto read = service_->GetAccountByID(caller(owner_, account_, 0), account_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, name);
}

// The real cache, but the entry one thread stores after reading is held back until the test lets
// it go: a reader that missed and read the row before a save, whose copy arrives after the save.
class HeldBackFill final : public cache::MemcacheClient {
 public:
  explicit HeldBackFill(std::shared_ptr<cache::MemcacheClient> inner) : inner_(std::move(inner)) {}
  errors::Status Delete(const request::Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  errors::Result<cache::Item> Get(const request::Context& ctx, std::string_view key) override {
    return inner_->Get(ctx, key);
  }
  errors::Status Set(const request::Context& ctx, const cache::Item& item) override {
    holdIfHeld();
    return inner_->Set(ctx, item);
  }
  // Not held back. The lease is taken at its natural moment, before the save, and only the store
  // that uses it comes late; holding this call too would hand the reader a lease from after the
  // save and remove the race under test.
  cache::FillLease Lease(const request::Context& ctx, std::string_view key, std::uint64_t replacing) override {
    return inner_->Lease(ctx, key, replacing);
  }
  errors::Result<bool> Fill(const request::Context& ctx, const cache::Item& item, const cache::FillLease& lease) override {
    holdIfHeld();
    return inner_->Fill(ctx, item, lease);
  }

  // Id of the one thread to hold. The initial value matches no running thread, so nobody is
  // stopped until the reader enters its own id.
  std::atomic<std::thread::id> held;
  // Fulfilled by the reader on arriving at its store, when it has already read the old row. The
  // test waits for this before it saves.
  std::promise<void> reachedStore;
  std::promise<void> release;

 private:
  // Both ways of storing come through here, and only the first store of the held thread stops.
  // `done_` also protects the promises, whose set_value and get_future each throw on a second
  // call. It needs no lock: the thread comparison comes first, so only the held thread gets as far
  // as reading or writing it.
  void holdIfHeld() {
    if (std::this_thread::get_id() != held.load() || done_) return;
    done_ = true;
    reachedStore.set_value();
    release.get_future().wait();
  }
  std::shared_ptr<cache::MemcacheClient> inner_;
  bool done_ = false;
};

// A reader misses the account's entry and reads the row before a save commits; its copy reaches
// the cache only after the save has committed, dropped the entry and cached the saved row. The
// saved row stays: every later read, on any process, sees the save.
TEST_F(ServiceTest, AReadersCopyHeldBackPastASaveCannotReplaceWhatTheSaveCached) {
  const std::string key = cache::KeyAccount(account_);
  // Without an entry the reader has to miss, read the row and try to store it. With one it would
  // be answered from the cache and would not reach the held store.
  ASSERT_TRUE(cache_->Delete(ctx_, key));
  exec(fmt::format("UPDATE accounts SET description = 'before' WHERE account_id = {}", account_));
  // Reader and saving service share this wrapper, so both work on the same real cache entry. The
  // save runs on the test's own thread, whose id is not the held one, and passes through freely.
  auto held = std::make_shared<HeldBackFill>(cache_);
  auto store = std::make_shared<AccountStore>(db::NewAccountDB(conn_, held, log_));
  Service service(log_, store, nullptr, held);

  // launch::async forces a separate thread. A deferred task would run inside reader.get() on the
  // test thread, long after the save, and the wait for `reachedStore` would time out.
  auto reader = std::async(std::launch::async, [&] {
    held->held = std::this_thread::get_id();
    return store->GetAccountByID(ctx_, nullptr, account_, std::nullopt, std::nullopt, false);
  });
  ASSERT_EQ(held->reachedStore.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the reader never stored";

  const Account body = update(R"({"description":"after"})");
  auto saved = service.SaveAccount(caller(owner_, account_, 0), &body);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Description, "after");
  // Must come before reader.get(): the reader is blocked until this promise is set, so the other
  // order would wait forever.
  held->release.set_value();
  auto read = reader.get();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Description, "before") << "the reader's row predates the save";

  auto entry = cache_->Get(ctx_, key);
  // A missing entry is as acceptable as the saved one, because the next read would go to the
  // database. Only the old copy is wrong.
  if (entry) {
    EXPECT_EQ(entry->Value.find("\"before\""), std::string::npos) << entry->Value;
  }
  // Reads through the fixture's service, which has its own store object and uses the real cache
  // without the wrapper. It stands for another process sharing the same cache.
  auto again = service_->GetAccountByID(caller(owner_, account_, 0), account_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Description, "after");
}

// A read returns a built address in this field, so a client sending back what it read must not
// rename the account. A full address is ignored, even one naming "other"; a bare name is taken as
// the new URL name.
TEST_F(ServiceTest, AnUpdateKeepsTheURLNameAgainstABuiltUIURLAndRenamesWithABareOne) {
  const std::string url = value(fmt::format("SELECT account_url FROM accounts WHERE account_id = {}", account_));
  Account body = update(R"({"_ui_base_url":"https://app.example.com/account/other/"})");
  ASSERT_TRUE(service_->SaveAccount(caller(owner_, account_, 0), &body));
  EXPECT_EQ(value(fmt::format("SELECT account_url FROM accounts WHERE account_id = {}", account_)), url);

  body = update(fmt::format(R"({{"_ui_base_url":"renamed{}"}})", base_));
  ASSERT_TRUE(service_->SaveAccount(caller(owner_, account_, 0), &body));
  EXPECT_EQ(value(fmt::format("SELECT account_url FROM accounts WHERE account_id = {}", account_)),
            fmt::format("renamed{}", base_));
}

// Creating and cancelling need both the super user's id and all three bits: user 2 with 7 fails on
// the user, user 1 with 6 or 4 on the permissions. Cancelling keeps the row and sets its status to
// "canceled".
TEST_F(ServiceTest, OnlyTheSuperUserWithAllBitsCreatesAndCancels) {
  Account body;
  body.Name = "New";
  body.UIBaseURL = fmt::format("new{}", base_);
  auto refused = service_->CreateAccount(caller(2, 0, 7), &body);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errors::ErrForbidden));
  EXPECT_EQ(refused.error().Msg, "unable to create account: invalid user");
  refused = service_->CreateAccount(caller(1, 0, 6), &body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "unable to create account: invalid permissions");
  refused = service_->CreateAccount(caller(1, 0, 7), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "invalid account: null");
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM accounts WHERE account_url = 'new{}'", base_)), 0);

  auto st = service_->DeleteAccount(caller(2, 0, 7), account_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Msg, "unable to delete account: invalid user");
  st = service_->DeleteAccount(caller(1, 0, 4), account_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Msg, "unable to delete account: invalid permissions");
  EXPECT_EQ(value(fmt::format("SELECT status FROM accounts WHERE account_id = {}", account_)), "active");
  st = service_->DeleteAccount(caller(1, 0, 7), account_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(value(fmt::format("SELECT status FROM accounts WHERE account_id = {}", account_)), "canceled");

  // The super-user id is a setting.
  config::Set(config::keys::SuperUserID, "2");
  refused = service_->CreateAccount(caller(1, 0, 7), &body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "unable to create account: invalid user");
}

TEST_F(ServiceTest, CreateWritesAccountUserLimitsLinksAndToken) {
  config::Set(config::keys::AccountDefaultAuthorizedAccountList, std::vector<std::string>{"3", "4"});
  // The first pass gives no limit and expects the default of 100000, the second asks for 500. The
  // limit is part of the URL name, which keeps the two accounts and their user emails apart.
  for (const auto& [given, limit] : {std::pair{std::optional<std::int32_t>(), 100000}, std::pair{std::optional(500), 500}}) {
    const std::string url = fmt::format("new{}x{}", base_, limit);
    Account body;
    body.Name = "New";
    body.UIBaseURL = url;
    body.AccountUUID = value("SELECT gen_random_uuid()");
    body.MetricLimit = given;
    auto created = service_->CreateAccount(caller(1, 0, 7), &body);
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_TRUE(created->AuthToken);
    EXPECT_TRUE(created->Usage.empty());
    EXPECT_EQ(created->UIBaseURL, url);
    auto id = toolkit::ParseDecimalInt32(created->CID.substr(std::string("/account/").size()));
    ASSERT_TRUE(id);

    const std::string email = "account-user@" + url + ".accounts.example.com";
    const auto user = number(fmt::format("SELECT user_id FROM users WHERE email = '{}'", email));
    ASSERT_GT(user, 0);
    EXPECT_EQ(created->OwnerCID, fmt::format("/user/{}", user));
    // The two booleans are joined without a separator, which is why the expected text ends in
    // "truetrue".
    EXPECT_EQ(value(fmt::format("SELECT firstname || ' ' || lastname || '|' || password || '|' || active || "
                                "is_account_user FROM users WHERE user_id = {}",
                                user)),
              "Account User|plain locked sentinel|truetrue");
    EXPECT_EQ(value(fmt::format("SELECT contact_info FROM user_contact_info WHERE user_id = {}", user)), email);
    EXPECT_EQ(number(fmt::format("SELECT metric_limit FROM account_limits WHERE account_id = {}", *id)), limit);
    EXPECT_EQ(value(fmt::format("SELECT string_agg(authorized_account_id::text, ',' ORDER BY authorized_account_id) "
                                "FROM accounts_authorized_access WHERE account_id = {}",
                                *id)),
              "3,4");
    EXPECT_EQ(value(fmt::format("SELECT auth_token || '|' || user_id || '|' || is_account_token || '|' || role_id || "
                                "'|' || status FROM api_auth_tokens WHERE account_id = {}",
                                *id)),
              fmt::format("{}|{}|true|1|active", *created->AuthToken, user));
    // All four columns must point at the new user. A column left NULL would make the whole
    // expression NULL or false, so it fails the comparison as well.
    EXPECT_EQ(value(fmt::format("SELECT account_owner = {0} AND technical_contact = {0} AND billing_contact = {0} "
                                "AND administrative_contact = {0} FROM accounts WHERE account_id = {1}",
                                user, *id)),
              "true");
  }
  // The sentinel is stored as the password of the account user, so it must not turn up anywhere in
  // the log.
  EXPECT_EQ(log_->All().find("plain locked sentinel"), std::string::npos);
}

TEST_F(ServiceTest, ACreationFailingLateStoresNothing) {
  config::Set(config::keys::AccountDefaultAuthorizedAccountList, std::vector<std::string>{"3"});
  for (const std::string step : {"CreateAccountLimits", "CreateAuthToken"}) {
    SCOPED_TRACE(step);
    faulty_->failing = step;
    // The length of the step name keeps the URL names of the passes apart: 19 for
    // "CreateAccountLimits", 15 for "CreateAuthToken".
    const std::string url = fmt::format("late{}{}", base_, step.size());
    Account body;
    body.Name = "Late";
    body.UIBaseURL = url;
    body.AccountUUID = value("SELECT gen_random_uuid()");
    auto created = service_->CreateAccount(caller(1, 0, 7), &body);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Msg, "injected failure");
    EXPECT_EQ(number(fmt::format("SELECT count(*) FROM accounts WHERE account_url = '{}'", url)), 0);
    EXPECT_EQ(number(fmt::format("SELECT count(*) FROM users WHERE email LIKE 'account-user@{}.%'", url)), 0);
    // These counts have no WHERE clause and cover whole tables. They hold only while the fixture's
    // setup puts no rows in them.
    EXPECT_EQ(number("SELECT count(*) FROM user_contact_info"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM account_limits"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM accounts_authorized_access"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM api_auth_tokens"), 0);
  }
  // The ids the rolled-back rows took are not left cached.
  const auto lastUser = number("SELECT last_value FROM users_user_id_seq");
  EXPECT_FALSE(cached(cache::KeyUser(static_cast<std::int32_t>(lastUser))));
}

// An outsider gets "account not found" here with the code Forbidden, unlike the account read,
// which answers NotFound. An unknown host is no error: the call succeeds and its value is false,
// so the two must be checked separately.
TEST_F(ServiceTest, HostTestNeedsReadAccess) {
  exec(fmt::format("INSERT INTO account_hosts (account_id, host) VALUES ({}, 'web1')", account_));
  auto refused = service_->IsAccountHost(caller(outsider_, account_, 0), account_, "web1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errors::ErrForbidden));
  EXPECT_EQ(refused.error().Msg, "account not found");
  auto found = service_->IsAccountHost(caller(reader_, account_, 0), account_, "web1");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(*found);
  found = service_->IsAccountHost(caller(reader_, account_, 0), account_, "web2");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

// A plain TEST without the fixture, so it needs neither database nor cache. Construction reports
// the problem by returning null, which a caller has to check before using the service.
TEST(AccountServiceConstruction, NoServiceWithoutAnSQLHandle) {
  EXPECT_EQ(NewService(nullptr, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace dravik::account
