// The graph store against real PostgreSQL: the row rules, list pages, reads by id, inserts under
// new ids, the title-clash fallback, updates that meet another graph's title, and deletes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "graph/db/graph_db.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/store_fixture.h"
#include "support/token_caller.h"

namespace dravik::graph::db {
namespace {

// Works on the store without the service above it, so what is seen here are the store's own rules
// for rows, ids and accounts.
class GraphStoreTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "graph-test-hmac-key");
    store_ = NewGraphDB(conn_);
    ASSERT_NE(store_, nullptr);
  }
  // Only the account varies, since that is what separates one caller's rows from another's below.
  request::Context Caller(std::int32_t account) const {
    return testsupport::TokenCaller({.AccountID = account, .UserID = 3, .Perm = request::PermSuper});
  }
  // A create needs a JSON definition, so the smallest object is given. Empty notes are left unset,
  // because a set empty string would be a value to store. The tag is there for the later test that
  // absent tags are kept.
  static Graph Make(std::string title, std::string notes = "") {
    Graph g;
    g.JSON = "{}";
    g.Title = std::move(title);
    if (!notes.empty()) g.Notes = std::move(notes);
    g.Tags = std::vector<std::string>{"a:b"};
    return g;
  }
  Graph Saved(const request::Context& ctx, const Graph& g) {
    auto saved = store_->SaveGraph(ctx, nullptr, g);
    // The error is read only when the expectation fails, as the streamed part is not evaluated
    // otherwise; asking a successful result for its error would be invalid.
    EXPECT_TRUE(saved.has_value()) << saved.error().Text();
    return saved.value_or(Graph{});
  }

  std::shared_ptr<GraphDB> store_;
};

TEST_F(GraphStoreTest, RowRules) {
  Graph g;
  EXPECT_TRUE(g.Validate().has_value());
  // Lengths are counted in bytes: 500 letters pass, but 251 two-byte characters make 502 bytes and
  // fail. The JSON must start with an object or null, and text after the object is tolerated. An
  // id or account is judged only when set, which is why the untouched row above passes while an
  // account of 0 does not.
  const std::vector<std::pair<std::function<void(Graph&)>, std::string>> cases{
      {[](Graph& x) { x.Title = std::string(500, 'a'); }, ""},
      {[](Graph& x) { x.Title = std::string(501, 'a'); }, "invalid graph title: must be less than 500 characters"},
      {[](Graph& x) {
         std::string two;
         for (int i = 0; i < 251; ++i) two += "\xc3\xa9";
         x.Title = two;
       },
       "invalid graph title: must be less than 500 characters"},
      {[](Graph& x) { x.Description = std::string(1001, 'a'); },
       "invalid graph description: must be less than 1000 characters"},
      {[](Graph& x) { x.Notes = std::string(10001, 'a'); }, "invalid graph notes: must be less than 10,000 characters"},
      {[](Graph& x) { x.JSON = "[1]"; }, "invalid graph json: not an object: [1]"},
      {[](Graph& x) { x.JSON = "{} trailing"; }, ""},
      {[](Graph& x) { x.JSON = "null"; }, ""},
      {[](Graph& x) { x.GraphID = "abc"; }, "invalid graph graphid: abc"},
      {[](Graph& x) { x.AccountID = 0; }, "invalid graph account_id: 0"},
  };
  for (const auto& [change, message] : cases) {
    // A new row for each change keeps an earlier fault from hiding the one under test.
    Graph x;
    change(x);
    auto st = x.Validate();
    EXPECT_EQ(st ? "" : st.error().Msg, message);
  }
}

// The steps share two stored graphs, A and B, and later expectations rest on what earlier saves
// left in them.
TEST_F(GraphStoreTest, SavesAndTheTitleClash) {
  const auto ctx = Caller(1);
  auto a = Saved(ctx, Make("A", "first"));
  EXPECT_EQ(a.Title, std::optional<std::string>("A"));
  EXPECT_TRUE(a.LastUpdate.has_value());
  // The flag was never set on the row, yet it comes back as false and not as absent.
  EXPECT_EQ(a.Saved, std::optional<bool>(false));

  // A UUID stored for no graph of the account inserts under a new id.
  Graph fresh = Make("B");
  fresh.GraphID = "00000000-0000-4000-8000-000000000001";
  auto b = Saved(ctx, fresh);
  EXPECT_NE(b.GraphID, fresh.GraphID);

  // A create with A's title updates A; the notes "test1" keep A's notes.
  Graph clash = Make("A", "test1");
  clash.Description = "new";
  auto same = Saved(ctx, clash);
  EXPECT_EQ(same.GraphID, a.GraphID);
  EXPECT_EQ(same.Notes, std::optional<std::string>("first"));
  EXPECT_EQ(same.Description, std::optional<std::string>("new"));

  // Updating B to A's title changes neither.
  Graph rename;
  rename.GraphID = b.GraphID;
  rename.Title = "A";
  auto refused = store_->SaveGraph(ctx, nullptr, rename);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "duplicate graph value already exists");
  EXPECT_EQ(refused.error().CodeName, "InvalidValue");
  EXPECT_EQ(refused.error().Status, 400);
  EXPECT_EQ(store_->GetGraphByID(ctx, nullptr, b.GraphID)->Title, std::optional<std::string>("B"));
  // A still has the description from the step before, so the refused rename did not fall back to
  // updating A.
  EXPECT_EQ(store_->GetGraphByID(ctx, nullptr, a.GraphID)->Description, std::optional<std::string>("new"));

  // An empty tag list clears; an absent one keeps.
  Graph clear;
  // Only the id and tags are set: an update may leave out the JSON, which the create of "C" below
  // may not.
  clear.GraphID = b.GraphID;
  clear.Tags = std::vector<std::string>{};
  EXPECT_EQ(Saved(ctx, clear).Tags, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // Nothing but the id is sent, so the returned tags must come from the stored row.
  EXPECT_EQ(Saved(ctx, Graph{.GraphID = a.GraphID}).Tags, (std::optional<std::vector<std::string>>({"a:b"})));

  Graph empty;
  empty.Title = "C";
  EXPECT_EQ(store_->SaveGraph(ctx, nullptr, empty).error().Msg, "invalid graph json: definition must not be nil or empty");
  EXPECT_EQ(store_->SaveGraph(ctx, nullptr, std::nullopt).error().Msg, "invalid graph value: must not be nil");
}

TEST_F(GraphStoreTest, ReadsListsAndDeletesOfTheAccount) {
  const auto ctx = Caller(1);
  // One graph more than the page of 20 requested below, so that page must report that more follow.
  for (int i = 0; i < 21; ++i) Saved(ctx, Make(fmt::format("g{:02}", i)));
  auto theirs = Saved(Caller(2), Make("theirs"));

  sqldb::QueryRequest one;
  one.Size = 1;
  auto single = store_->GetGraphs(ctx, nullptr, one);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->Graphs.size(), 1u);
  // A size of one reports no further rows although 20 others are stored, unlike the larger page.
  EXPECT_FALSE(single->More);
  sqldb::QueryRequest twenty;
  twenty.Size = 20;
  auto page = store_->GetGraphs(ctx, nullptr, twenty);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->Graphs.size(), 20u);
  EXPECT_TRUE(page->More);

  auto abc = store_->GetGraphByID(ctx, nullptr, "abc");
  ASSERT_FALSE(abc.has_value());
  EXPECT_EQ(abc.error().Msg, "invalid graph id: abc");
  // Another account's id is well formed but not found, whereas "abc" fails as an id before any
  // lookup could matter.
  EXPECT_EQ(store_->GetGraphByID(ctx, nullptr, theirs.GraphID).error().Msg, "graph not found");
  // The fallback of -1 separates an error from a delete that matched no row and returns 0.
  // Deleting with a malformed id is such a 0 too, although reading with it is an error.
  EXPECT_EQ(store_->DeleteGraph(ctx, nullptr, theirs.GraphID).value_or(-1), 0);
  EXPECT_EQ(store_->DeleteGraph(ctx, nullptr, "abc").value_or(-1), 0);
  EXPECT_EQ(store_->DeleteGraph(ctx, nullptr, page->Graphs[0].GraphID).value_or(-1), 1);
  // The other account's graph outlived the delete attempted above.
  EXPECT_TRUE(store_->GetGraphByID(Caller(2), nullptr, theirs.GraphID).has_value());
}

}  // namespace
}  // namespace dravik::graph::db
