// The annotation store against real PostgreSQL: categories made once, the insert and update rules
// in their order, related metrics replaced, list pages and deletes within the account.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "annotation/db/annotation_db.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "sqldb/query_request.h"
#include "support/store_fixture.h"

namespace dravik::annotation::db {
namespace {

// Each test opens a database through the base class and works on one store over that connection.
// Calls go in with a context whose signed token names the account, so the same store serves
// account 1 and account 2 side by side. Results are checked twice: by what the store returns, and
// by SQL through Side, which sees rows of both accounts and of every rel_type.
class AnnotationStoreTest : public testsupport::DatabaseTest {
 protected:
  // The assertion wrapper matters because a fatal failure inside OpenDatabase only returns from
  // OpenDatabase; without it the set-up would go on with no connection. The signing method and key
  // must be set before Caller makes its first token.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "annotation-test-hmac-key");
    store_ = NewAnnotationDB(conn_);
    ASSERT_NE(store_, nullptr);
  }
  // User 3 is what the saves later report as LastModifiedBy. A token that can't be signed becomes
  // an empty string, so such a failure shows in the store call that uses the context, not here.
  request::Context Caller(std::int32_t account) const {
    request::TokenClaims claims{.AccountID = account, .UserID = 3, .Perm = request::PermSuper};
    auto token = request::CreateToken(request::Context(), &claims);
    return request::Context().WithValue(request::CtxKeyJWT, token.value_or(""));
  }
  // All four fields are set, so an empty title or a start of 0 counts as given, not as absent. A
  // test that needs an absent field resets it or fills an Annotation by hand.
  static Annotation Make(std::string category, std::string title, std::int64_t start, std::int64_t stop) {
    Annotation a;
    a.AnnotationCategory = std::move(category);
    a.Title = std::move(title);
    a.StartOn = start;
    a.StopOn = stop;
    return a;
  }
  // Names are joined in id order by a bare comma. A space in the result therefore belongs to a
  // name: "ops, ops" is "ops" followed by " ops".
  std::string Categories(std::int32_t account) {
    return Side(fmt::format("SELECT string_agg(annotation_category, ',' ORDER BY annotation_category_id) "
                            "FROM annotation_categories WHERE account_id = {}",
                            account));
  }
  // No filter on rel_type, so rows the store did not write as metrics show up too. With no rows
  // string_agg yields NULL, which the tests expect to read as an empty string.
  std::string Rels(std::int32_t id) {
    return Side(fmt::format("SELECT string_agg(rel_type || '=' || rel_data, ',' ORDER BY rel_data) FROM annotation_rels "
                            "WHERE annotation_id = {}",
                            id));
  }

  std::shared_ptr<AnnotationDB> store_;
};

TEST_F(AnnotationStoreTest, InsertsWithCategoriesMadeOnce) {
  const auto ctx = Caller(1);
  // A start of 0 is accepted on insert because the field is present; the update test shows 0
  // refused there.
  auto first = store_->SaveAnnotation(ctx, nullptr, Make("ops", "deploy", 0, 10), std::vector<std::string>{"9_cpu"});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_GT(first->AnnotationID, 0);
  EXPECT_EQ(first->AnnotationCategory, std::optional<std::string>("ops"));
  EXPECT_EQ(first->StartOn, std::optional<std::int64_t>(0));
  EXPECT_EQ(first->StopOn, std::optional<std::int64_t>(10));
  EXPECT_EQ(first->LastModifiedBy, std::optional<std::int32_t>(3));
  EXPECT_EQ(first->AccountID, std::optional<std::int32_t>(1));
  EXPECT_FALSE(first->Description.has_value());
  auto second = store_->SaveAnnotation(ctx, nullptr, Make("ops", "again", 5, 6), std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->AnnotationCategoryID, first->AnnotationCategoryID);
  // Names are compared as they are, without trimming, so the leading space makes a second
  // category. The save for account 2 after it must not reuse or add to the categories of account
  // 1.
  ASSERT_TRUE(store_->SaveAnnotation(ctx, nullptr, Make(" ops", "spaced", 5, 6), std::nullopt).has_value());
  ASSERT_TRUE(store_->SaveAnnotation(Caller(2), nullptr, Make("ops", "theirs", 5, 6), std::nullopt).has_value());
  EXPECT_EQ(Categories(1), "ops, ops");

  // The rules in their order; a new category stays when the save is refused.
  const std::vector<std::pair<std::optional<Annotation>, std::string>> refused{
      {std::nullopt, "invalid annotation annotation: <nil>"},
      {Make("ops", "t", 2147483648, 2147483649), "invalid annotation start: 2147483648"},
      {Make("new", "", 5, 6), "invalid annotation title: must be provided"},
      {Make("", "t", 5, 6), "invalid annotation category: <nil>"},
      {Make("ops", "t", 6, 6), "invalid annotation stop: must be greater than start"},
  };
  // The start 2147483648 is one above the largest 32-bit signed value. Equal start and stop, 6 and
  // 6, are refused, so stop must be strictly greater.
  for (const auto& [a, message] : refused) {
    auto bad = store_->SaveAnnotation(ctx, nullptr, a, std::nullopt);
    ASSERT_FALSE(bad.has_value()) << message;
    EXPECT_EQ(bad.error().Msg, message);
  }
  Annotation noStart = Make("ops", "t", 0, 6);
  // Absent is not the same as 0 here: the same annotation with its start of 0 would pass the start
  // rule on insert.
  noStart.StartOn.reset();
  EXPECT_EQ(store_->SaveAnnotation(ctx, nullptr, noStart, std::nullopt).error().Msg,
            "invalid annotation start: must be provided");
  // Three names: "ops", " ops" and "new". The last came from the save refused for its empty title,
  // which shows that the category is made before the title is checked.
  EXPECT_EQ(Categories(1), "ops, ops,new");
  EXPECT_EQ(Rels(first->AnnotationID), "metrics=9_cpu");

  // An id the account does not have inserts under a new id.
  auto theirs = store_->GetAnnotations(Caller(2), nullptr, sqldb::QueryRequest{});
  ASSERT_TRUE(theirs.has_value());
  Annotation foreign = Make("ops", "mine", 5, 6);
  // Account 2 has saved exactly one annotation, so the front of its list is a real id that belongs
  // to somebody else.
  foreign.AnnotationID = theirs->Annotations.front().AnnotationID;
  auto fresh = store_->SaveAnnotation(ctx, nullptr, foreign, std::nullopt);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  // A different id proves that the save neither overwrote the other account's row nor took over
  // its id.
  EXPECT_NE(fresh->AnnotationID, foreign.AnnotationID);
}

TEST_F(AnnotationStoreTest, UpdatesReplaceTheRelatedMetrics) {
  const auto ctx = Caller(1);
  auto a = store_->SaveAnnotation(ctx, nullptr, Make("ops", "deploy", 100, 200),
                                  std::vector<std::string>{"a_1", "b_2", "c_3"});
  ASSERT_TRUE(a.has_value());
  const std::int32_t id = a->AnnotationID;
  // A row of another type, put in behind the store's back. GetAnnotationRels must leave it out and
  // still count 3.
  Side(fmt::format("INSERT INTO annotation_rels VALUES ({}, 'other', 'x')", id));
  auto rels = store_->GetAnnotationRels(ctx, nullptr, id);
  ASSERT_TRUE(rels.has_value());
  EXPECT_EQ(rels->size(), 3u);

  // Only the id and a description are set. The other fields stay absent, and the save must take
  // them from the stored row, as the unchanged title and creation time show.
  Annotation update;
  update.AnnotationID = id;
  update.Description = "why";
  auto two = store_->SaveAnnotation(ctx, nullptr, update, std::vector<std::string>{"a_1", "d_4"});
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ(two->Title, std::optional<std::string>("deploy"));
  EXPECT_EQ(two->Description, std::optional<std::string>("why"));
  EXPECT_EQ(two->CreatedOn, a->CreatedOn);
  // The 'other' row is gone as well: replacing the metrics clears every related row of the
  // annotation, not just those of type metrics.
  EXPECT_EQ(Rels(id), "metrics=a_1,metrics=d_4");
  // Passing no metrics on an update means none are left; it doesn't mean keep the old ones.
  auto none = store_->SaveAnnotation(ctx, nullptr, update, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(Rels(id), "");

  // On an update a start of 0 is treated as not provided, though the stored row has 100.
  update.StartOn = 0;
  auto zero = store_->SaveAnnotation(ctx, nullptr, update, std::nullopt);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Msg, "invalid annotation start: must be provided");
  // The update carries no stop, so 300 is held against the stored stop of 200. The rule applies to
  // the merged annotation.
  update.StartOn = 300;
  EXPECT_EQ(store_->SaveAnnotation(ctx, nullptr, update, std::nullopt).error().Msg,
            "invalid annotation stop: must be greater than start");
}

TEST_F(AnnotationStoreTest, ListsAndDeletesWithinTheAccount) {
  const auto ctx = Caller(1);
  for (const std::string title : {"b", "c", "a"}) {
    ASSERT_TRUE(store_->SaveAnnotation(ctx, nullptr, Make("ops", title, 1, 2), std::nullopt).has_value());
  }
  auto theirs = store_->SaveAnnotation(Caller(2), nullptr, Make("ops", "z", 1, 2), std::vector<std::string>{"x_1"});
  ASSERT_TRUE(theirs.has_value());

  sqldb::QueryRequest one;
  // A size set without an order gives one row and More false, even though the account has three;
  // the ordered page of two out of three below reports More.
  one.Size = 1;
  auto page = store_->GetAnnotations(ctx, nullptr, one);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Annotations.size(), 1u);
  EXPECT_FALSE(page->More);
  auto ordered = store_->GetAnnotations(ctx, nullptr, *sqldb::ParseQueryRequest("order=title&size=2"));
  ASSERT_TRUE(ordered.has_value()) << ordered.error().Text();
  ASSERT_EQ(ordered->Annotations.size(), 2u);
  EXPECT_EQ(ordered->Annotations[0].Title, std::optional<std::string>("a"));
  EXPECT_TRUE(ordered->More);
  // The query text itself parses, since any order name is let through there; the unknown column is
  // refused when the list is built.
  auto bad = store_->GetAnnotations(ctx, nullptr, *sqldb::ParseQueryRequest("order=nope"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "unable to parse query order value: nope");

  EXPECT_EQ(store_->GetAnnotationByID(ctx, nullptr, theirs->AnnotationID).error().Msg, "annotation not found");
  // Deleting another account's annotation is no error: it succeeds with a count of 0, and its
  // related metrics must stay too.
  auto other = store_->DeleteAnnotation(ctx, nullptr, theirs->AnnotationID);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, 0);
  EXPECT_EQ(Rels(theirs->AnnotationID), "metrics=x_1");
  auto gone = store_->DeleteAnnotation(ctx, nullptr, page->Annotations[0].AnnotationID);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, 1);
}

}  // namespace
}  // namespace dravik::annotation::db
