/*
 * Checks how GetUsers pages, orders, searches and filters the users a caller may see. The fixture
 * stores 25 users in one account, links one of them to a second account as well, and puts an
 * outsider in that second account alone, so a count tells which users were visible. List parses a
 * query string and runs it as a chosen caller; since it expects success, the tests of refusals
 * call the store directly.
 */
#include <gtest/gtest.h>

#include "sqldb/query_request.h"
#include "store_fixture.h"
#include "user/db/user_db.h"

namespace dravik::user::db {
namespace {

using testing_store::CallerContext;

class UsersListTest : public testing_store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    account_ = AddAccount("acme");
    other_ = AddAccount("other");
    // Names run backwards against the ids, so an order on a name differs from the id order.
    for (int i = 0; i < 25; ++i) {
      // The letter runs from 'y' at i = 0 down to 'a' at i = 24, so ids_[0] is "yname" and the
      // last user created is "aname".
      char letter = static_cast<char>('y' - i);
      auto id = AddUser(std::string(1, letter) + "name", fmt::format("{}user{}@example.com", letter, i));
      Link(id, account_);
      ids_.push_back(id);
    }
    // One user in two accounts is listed once.
    Link(ids_[3], other_);
    outsider_ = AddUser("Zed", "zed@example.com");
    Link(outsider_, other_);
    store_ = NewUserDB(conn_, nullptr, nullptr);
  }

  // Caller 0 stands for ids_[0], and a negative account for account_. The account can't use 0 as
  // its default, because 0 is passed as a real value: a caller with no account.
  user::UserList List(const std::string& query, std::int32_t caller = 0, std::int32_t account = -1) {
    auto req = sqldb::ParseQueryRequest(query);
    EXPECT_TRUE(req.has_value());
    auto list = store_->GetUsers(CallerContext(caller ? caller : ids_[0], account < 0 ? account_ : account), nullptr,
                                 *req);
    EXPECT_TRUE(list.has_value()) << query << ": " << list.error().Text();
    // A failed query is reported by the check above and then yields an empty list, so the test
    // goes on without reading an absent value.
    return list.value_or(user::UserList{});
  }

  static std::vector<std::string> Names(const user::UserList& list) {
    std::vector<std::string> out;
    for (const auto& u : list.Users) out.push_back(u.Firstname.value_or(""));
    return out;
  }

  std::int32_t account_ = 0, other_ = 0, outsider_ = 0;
  std::vector<std::int32_t> ids_;
  std::shared_ptr<UserDB> store_;
};

TEST_F(UsersListTest, PagesAndTheMoreRowsFlag) {
  // Without a size the page holds 20 of the 25 users. Offsets count from 0, so from=20 below
  // starts at ids_[20] and leaves 5.
  auto first = List("");
  EXPECT_EQ(first.Users.size(), 20u);
  EXPECT_TRUE(first.More);
  EXPECT_EQ(first.Users.front().UserID, ids_[0]);
  EXPECT_FALSE(first.Users.front().Roles.has_value());  // the list reads no roles

  auto rest = List("from=20");
  EXPECT_EQ(rest.Users.size(), 5u);
  EXPECT_FALSE(rest.More);
  EXPECT_EQ(rest.Users.front().UserID, ids_[20]);

  // A page of one row doesn't set More, although 24 users follow.
  auto one = List("size=1");
  EXPECT_EQ(one.Users.size(), 1u);
  EXPECT_FALSE(one.More);

  // A page filled to its last row with nothing beyond it must not claim more rows.
  auto exact = List("size=25");
  EXPECT_EQ(exact.Users.size(), 25u);
  EXPECT_FALSE(exact.More);
}

TEST_F(UsersListTest, OnlyVisibleUsers) {
  // The outsider's caller sees the users of its own account: itself and the one shared user.
  auto list = List("", outsider_, other_);
  ASSERT_EQ(list.Users.size(), 2u);
  EXPECT_EQ(list.Users[0].UserID, ids_[3]);
  EXPECT_EQ(list.Users[1].UserID, outsider_);

  // With account 0 no account links the caller to others, so it sees itself alone.
  auto alone = List("", outsider_, 0);
  ASSERT_EQ(alone.Users.size(), 1u);
  EXPECT_EQ(alone.Users[0].UserID, outsider_);
}

TEST_F(UsersListTest, OrdersOnAnyField) {
  auto byName = List("order=firstname&size=3");
  EXPECT_EQ(Names(byName), (std::vector<std::string>{"aname", "bname", "cname"}));
  EXPECT_TRUE(byName.More);

  // Descending order starts yname, xname, wname; from=1 skips the first.
  auto byNameDesc = List("order=firstname&dir=desc&size=2&from=1");
  EXPECT_EQ(Names(byNameDesc), (std::vector<std::string>{"xname", "wname"}));

  // Here and for created_on just the row count is checked: the field must be accepted and the page
  // still filled.
  auto byAccount = List("order=account_id,email&size=2");
  EXPECT_EQ(byAccount.Users.size(), 2u);

  auto byCreated = List("order=created_on&dir=desc&size=1");
  EXPECT_EQ(byCreated.Users.size(), 1u);

  auto refused = store_->GetUsers(CallerContext(ids_[0], account_), nullptr, *sqldb::ParseQueryRequest("order=nope"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().CodeName, "InvalidValue");
  EXPECT_EQ(refused.error().Msg, "unable to parse query order value: nope");
}

TEST_F(UsersListTest, SearchesAndFilters) {
  // A bare term searches the e-mail.
  EXPECT_EQ(Names(List("search=cuser*")), std::vector<std::string>{"cname"});
  EXPECT_EQ(Names(List("search=(firstname:dname)")), std::vector<std::string>{"dname"});
  EXPECT_EQ(Names(List("f_lastname=L&f_firstname=ename")), std::vector<std::string>{"ename"});
  // A filter narrows the visible rows: the shared user shows under the other account only to
  // callers of that account.
  EXPECT_EQ(List(fmt::format("f_account_id={}&size=100", account_)).Users.size(), 25u);
  EXPECT_EQ(List(fmt::format("f_account_id={}", other_)).Users.size(), 0u);
  EXPECT_EQ(List(fmt::format("f_account_id={}", other_), outsider_, other_).Users.size(), 2u);
  // The field is _cid, hence the two underscores after f, and its value is a path ending in the
  // user's ID.
  EXPECT_EQ(List(fmt::format("f__cid=/user/{}", ids_[5])).Users.size(), 1u);
  // The size is raised because the default page of 20 would cut the 25 matches.
  EXPECT_EQ(List("f_active=true&size=100").Users.size(), 25u);

  // A filter on the password is refused, not ignored, so it can't be used to probe stored values.
  auto refused = store_->GetUsers(CallerContext(ids_[0], account_), nullptr, *sqldb::ParseQueryRequest("f_password=x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().CodeName, "InvalidValue");
  EXPECT_TRUE(errors::ErrorHas(&refused.error(), "unable to parse query")) << refused.error().Text();
}

TEST_F(UsersListTest, ContextEndedAndNoCaller) {
  auto noCaller = store_->GetUsers(request::Context(), nullptr, std::nullopt);
  ASSERT_FALSE(noCaller.has_value());
  EXPECT_EQ(noCaller.error().CodeName, "Forbidden");

  // The context has a valid caller, which leaves the cancellation as the reason for the failure.
  auto [ctx, cancel] = CallerContext(ids_[0], account_).WithCancel();
  cancel();
  auto ended = store_->GetUsers(ctx, nullptr, std::nullopt);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().CodeName, "ContextCanceled");
}

}  // namespace
}  // namespace dravik::user::db
