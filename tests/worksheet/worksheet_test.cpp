// Worksheets over PostgreSQL through the service: the favourite mark and tags, the document merged
// member by member, graph rows kept, replaced or cleared and read in their order, smart queries in
// both stored "order" forms, another account's rows, and a commit that fails.
#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/store_fixture.h"
#include "worksheet/db/worksheet_db.h"
#include "worksheet/worksheet.h"

namespace dravik::worksheet {
namespace {

// An error's text without its times: two reads of one failure a second apart differ only there.
std::string Untimed(std::string text) {
  constexpr std::string_view kTime = "\"time\":";
  // Each search starts where the last number was cut out. The key itself stays, so
  // "time":1700000000,"a" becomes "time":,"a" and a missing time would still show as a difference.
  for (std::size_t at = 0; (at = text.find(kTime, at)) != std::string::npos;) {
    at += kTime.size();
    std::size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.erase(at, end - at);
  }
  return text;
}

constexpr const char* kG1 = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kG2 = "00000000-0000-4000-8000-0000000000a2";
constexpr const char* kG3 = "00000000-0000-4000-8000-0000000000a3";

class WorksheetTest : public testsupport::DatabaseTest {
 protected:
  // OpenDatabase comes first because the service is built on conn_. The token settings must be in
  // place before Caller signs its first token. The wrapper is needed because a fatal failure
  // inside a helper returns only from that helper, and SetUp would carry on.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "worksheet-test-hmac-key");
    service_ = NewService(nullptr, conn_);
    ASSERT_NE(service_, nullptr);
  }

  // Tests act as another tenant by changing only the account; the user id stays 10. If signing
  // fails, the failure is recorded and an empty token is used, so the test goes on to its next
  // assertion.
  request::Context Caller(std::int32_t account = 1, request::Permissions perm = request::PermSuper) const {
    request::TokenClaims claims{.AccountID = account, .UserID = 10, .Perm = perm};
    auto token = request::CreateToken(request::Context(), &claims);
    EXPECT_TRUE(token.has_value());
    return request::Context().WithValue(request::CtxKeyJWT, token.value_or(""));
  }

  // A body that does not parse is recorded as a failure and yields an empty Worksheet. Checks made
  // by SaveWorksheet are not run here, so tests of refused saves can use this for their bodies.
  static Worksheet Parse(const std::string& body) {
    auto doc = json::Value::parse(body);
    auto ws = Worksheet::FromJSON(doc);
    EXPECT_TRUE(ws.has_value()) << body << ": " << ws.error();
    return ws.value_or(Worksheet{});
  }
  // An empty cid creates a worksheet; the cid of one the account owns updates it. The result is
  // what the service answers after saving, so callers can check it without reading again. A failed
  // save is recorded and gives an empty Worksheet.
  Worksheet Save(const std::string& body, const std::string& cid = "", std::int32_t account = 1) {
    auto ws = Parse(body);
    ws.CID = cid;
    auto saved = service_->SaveWorksheet(Caller(account), ws);
    EXPECT_TRUE(saved.has_value()) << body << ": " << saved.error().Text();
    return saved.value_or(Worksheet{});
  }
  // The CID must be at least as long as the prefix: substr throws std::out_of_range on the empty
  // CID that a failed Save returns.
  std::string IDOf(const Worksheet& ws) const { return ws.CID.substr(std::string("/worksheet/").size()); }

  std::shared_ptr<Service> service_;
};

TEST_F(WorksheetTest, FavouriteTravelsAsATag) {
  auto ws = Save(R"({"title":"w","favorite":true})");
  EXPECT_EQ(ws.ToJSON()["favorite"], true);
  EXPECT_EQ(ws.ToJSON()["tags"], json::Value::array());
  // The mark is kept in the tag column, yet the answer's tag list above is empty: reading takes it
  // out of the tags and turns it into the flag.
  EXPECT_EQ(Side("SELECT worksheet_tags FROM worksheets"), "{favorite}");

  // false alone keeps the mark; a tag list without it removes it.
  ws = Save(R"({"favorite":false})", ws.CID);
  EXPECT_EQ(ws.Favorite, true);
  ws = Save(R"({"favorite":false,"tags":["b","a","b"]})", ws.CID);
  EXPECT_EQ(ws.Favorite, false);
  // The given list b, a, b is stored sorted and without its duplicate.
  EXPECT_EQ(Side("SELECT worksheet_tags FROM worksheets"), "{a,b}");
  // No tags are given here, so the stored ones must survive a save that changes only the title.
  ws = Save(R"({"title":"w2"})", ws.CID);
  EXPECT_EQ(ws.ToJSON()["tags"], json::Value::parse(R"(["a","b"])"));
  // For tags an empty list is a real value and clears the column, unlike "graphs", where an empty
  // list leaves the rows alone.
  ws = Save(R"({"tags":[]})", ws.CID);
  EXPECT_EQ(Side("SELECT worksheet_tags FROM worksheets"), "{}");

  // A capital F is still the mark, and only the first such tag is taken out.
  db_->Exec("UPDATE worksheets SET worksheet_tags = '{x,Favorite,favorite}'");
  // The row was changed behind the service, which is how a mark spelt with a capital and a second
  // one get into the column.
  auto read = service_->GetWorksheetByID(Caller(), IDOf(ws));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->Favorite, true);
  EXPECT_EQ(read->ToJSON()["tags"], json::Value::parse(R"(["x","favorite"])"));
}

TEST_F(WorksheetTest, DocumentIsMergedMemberByMember) {
  auto ws = Save(R"({"title":"w","graphs":[{"graph":"/graph/)" + std::string(kG1) +
                 R"("}],"smart_queries":[{"name":"n","query":"q<1>","hints":["h"]}]})");
  const std::string id = IDOf(ws);
  // This pins the exact stored text: "smart_queries" is kept under "queries", an absent order is
  // left out, markup is escaped and a newline ends the document.
  EXPECT_EQ(Side("SELECT json FROM worksheets"),
            R"({"graphs":[{"graph":"/graph/)" + std::string(kG1) +
                R"("}],"queries":[{"name":"n","hints":["h"],"query":"q\u003c1\u003e"}]})" "\n");
  // The replacement holds members this test never sends and a graph that differs from the
  // worksheet's row, so a save that rebuilt the document from the record would show.
  db_->Exec(R"(UPDATE worksheets SET json = '{"access_keys":{"k1":{}},"graphs":[{"graph":"/graph/x"}],"zz":1}')");
  const std::string stored = Side("SELECT json FROM worksheets");

  ws = Save(R"({"notes":"n"})", ws.CID);
  EXPECT_EQ(Side("SELECT json FROM worksheets"), stored) << "no document given: written back unchanged";
  // Only the queries are given, so only "queries" may change. The graphs must stay as /graph/x and
  // must not be refilled from the worksheet's graph rows.
  ws = Save(R"({"smart_queries":[{"name":"m","query":"q","order":[{"graph":"/graph/a"}]}]})", ws.CID);
  auto doc = json::Value::parse(Side("SELECT json FROM worksheets"));
  EXPECT_EQ(doc["access_keys"], json::Value::parse(R"({"k1":{}})"));
  EXPECT_EQ(doc["graphs"], json::Value::parse(R"([{"graph":"/graph/x"}])"));
  EXPECT_EQ(doc["queries"][0]["order"], json::Value::parse(R"([{"graph":"/graph/a"}])"));
  ASSERT_TRUE(ws.Queries.has_value());
  ASSERT_EQ(ws.Queries->at(0).Order.size(), 1u);
  // Entries of Order are optional, because an unreadable entry keeps its place as an empty one.
  EXPECT_EQ(ws.Queries->at(0).Order[0]->CID, "/graph/a");

  // The text form of an order entry reads too; other entries leave an empty place.
  db_->Exec(R"(UPDATE worksheets SET json = '{"queries":[{"name":"t","order":["/graph/b",7,{"graph":"/graph/c"}],)"
            R"("hints":["h",1],"account_id":3},5]}')");
  auto read = service_->GetWorksheetByID(Caller(), id);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  // Position decides how a bad entry is treated: 7 in "order" becomes null and 1 in "hints"
  // becomes an empty string, so later entries keep their index, while the 5 among the queries is
  // dropped.
  EXPECT_EQ(read->ToJSON()["smart_queries"],
            json::Value::parse(R"([{"name":"t","order":[{"graph":"/graph/b"},null,{"graph":"/graph/c"}],)"
                               R"("hints":["h",""],"query":""}])"));
  db_->Exec(R"(UPDATE worksheets SET json = '{}')");
  read = service_->GetWorksheetByID(Caller(), id);
  // Without a "queries" member the answer is null, not an empty list.
  EXPECT_EQ(read->ToJSON()["smart_queries"], nullptr);
}

TEST_F(WorksheetTest, GraphRowsAreKeptReplacedOrCleared) {
  auto graphs = [](std::initializer_list<const char*> ids) {
    std::string out = R"("graphs":[)";
    // The last character tells whether a comma is due: it is "[" only before the first graph. The
    // result is a bare member, which the caller wraps in braces.
    for (const char* id : ids) out += std::string(out.back() == '[' ? "" : ",") + R"({"graph":"/graph/)" + id + R"("})";
    return out + "]";
  };
  auto ws = Save("{\"title\":\"w\"," + graphs({kG1, kG2}) + "}");
  ASSERT_TRUE(ws.Graphs.has_value());
  EXPECT_EQ(ws.Graphs->size(), 2u);
  ws = Save(R"({"notes":"x"})", ws.CID);
  EXPECT_EQ(ws.Graphs->size(), 2u) << "no graphs given: rows stay";
  ws = Save(R"({"graphs":[]})", ws.CID);
  EXPECT_EQ(ws.Graphs->size(), 2u) << "an empty list keeps the rows";
  // The empty list does reach the document although the rows stay, so document and rows may differ
  // from here on.
  EXPECT_EQ(json::Value::parse(Side("SELECT json FROM worksheets"))["graphs"], json::Value::array());

  // The rows are written directly so that their ordering (3, 1, 2) differs from both the insertion
  // order and the order of the ids.
  db_->Exec(fmt::format("DELETE FROM worksheet_graphs; INSERT INTO worksheet_graphs VALUES "
                        "('{0}', '{1}', 3), ('{0}', '{2}', 1), ('{0}', '{3}', 2)",
                        IDOf(ws), kG1, kG2, kG3));
  auto read = service_->GetWorksheetByID(Caller(), IDOf(ws));
  ASSERT_TRUE(read.has_value());
  // Sorted by ordering the rows give kG2, kG3, kG1; any other sort key would give a different
  // list.
  EXPECT_EQ(read->ToJSON()["graphs"], json::Value::parse(fmt::format(
                                          R"([{{"graph":"/graph/{}"}},{{"graph":"/graph/{}"}},{{"graph":"/graph/{}"}}])",
                                          kG2, kG3, kG1)));
  db_->Exec("DELETE FROM worksheet_graphs");
  read = service_->GetWorksheetByID(Caller(), IDOf(ws));
  // The document still holds an empty "graphs" array at this point. The null shows that the answer
  // is taken from the rows and not from the document.
  EXPECT_EQ(read->ToJSON()["graphs"], nullptr);

  // An id may come with the URN prefix and in capitals. It is stored in its plain lower-case form,
  // which is what kG3 holds.
  ws = Save(R"({"graphs":[{"graph":"/graph/URN:UUID:00000000-0000-4000-8000-0000000000A3"}]})", ws.CID);
  EXPECT_EQ(Side("SELECT graphid FROM worksheet_graphs"), kG3);

  // Parsing accepts this id; the refusal comes from SaveWorksheet, which names the part after
  // "/graph/".
  auto bad = Parse(R"({"graphs":[{"graph":"/graph/nope"}]})");
  bad.CID = ws.CID;
  auto refused = service_->SaveWorksheet(Caller(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "invalid worksheet graphid: nope");
}

// More graphs than one parameter per column and graph would allow (65,535 parameters in all).
TEST_F(WorksheetTest, AWorksheetOfManyGraphsKeepsThemInOrder) {
  // A graph row has three columns, so one parameter per value would need 22,000 x 3 = 66,000, just
  // above the limit.
  constexpr int kGraphs = 22000;
  // Ids count up from 1 in hex: graph(0) ends in 000000000001 and graph(21999) in 0000000055f0.
  auto graph = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012x}", i + 1); };
  std::string body = R"({"title":"many","graphs":[)";
  for (int i = 0; i < kGraphs; ++i) body += fmt::format(R"({}{{"graph":"/graph/{}"}})", i == 0 ? "" : ",", graph(i));
  auto ws = Save(body + "]}");
  ASSERT_TRUE(ws.Graphs.has_value());
  ASSERT_EQ(ws.Graphs->size(), std::size_t{kGraphs});
  // The answer is built once and kept, since each ToJSON call would build all 22,000 entries
  // again.
  const auto shown = ws.ToJSON()["graphs"];
  EXPECT_EQ(shown[0]["graph"], "/graph/" + graph(0));
  EXPECT_EQ(shown[kGraphs - 1]["graph"], "/graph/" + graph(kGraphs - 1));
  // Ordering starts at 1, so the count and the highest ordering are both 22,000.
  EXPECT_EQ(Side("SELECT count(*) || ' ' || min(ordering) || ' ' || max(ordering) FROM worksheet_graphs"),
            fmt::format("{0} 1 {0}", kGraphs));
}

TEST_F(WorksheetTest, SavesAreCheckedAndUnknownIdsCreate) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"title":")" + std::string(501, 't') + R"("})", "invalid worksheet title: must be less than 500 characters"},
      {R"({"title":"t","description":")" + std::string(501, 'd') + R"("})",
       "invalid worksheet description: must be less than 500 characters"},
      {R"({"title":"t","notes":")" + std::string(10001, 'n') + R"("})",
       "invalid worksheet notes: must be less than 10,000 characters"},
      {R"({"title":""})", "invalid worksheet title: value must not be nil or empty"},
      {R"({"notes":"no title"})", "invalid worksheet title: value must not be nil or empty"},
  };
  // None of these saves may leave a row behind; the count of worksheets further down would show
  // it.
  for (const auto& c : cases) {
    auto refused = service_->SaveWorksheet(Caller(), Parse(c.body));
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().Msg, c.message);
  }
  // This is the other side of the limit: 501 characters are refused above and exactly 500 are
  // accepted.
  auto longest = Save(R"({"title":")" + std::string(500, 't') + R"("})");
  EXPECT_EQ(longest.Title->size(), 500u);

  // The id is well formed but belongs to no row. The save creates a worksheet under a new id
  // instead of adopting the one the caller chose.
  const std::string unknown = "/worksheet/00000000-0000-4000-8000-00000000beef";
  auto created = Save(R"({"title":"new"})", unknown);
  EXPECT_NE(created.CID, unknown);
  auto foreign = Save(R"({"title":"theirs"})", created.CID, 2);
  EXPECT_NE(foreign.CID, created.CID) << "another account's id creates a worksheet of the caller's";
  // The three are the longest title, "new" and "theirs". A fourth would mean a refused save was
  // stored, and fewer would mean the second account overwrote the first one's row.
  EXPECT_EQ(Side("SELECT count(*) FROM worksheets"), "3");

  auto readOnly = service_->SaveWorksheet(Caller(1, request::PermRead), Parse(R"({"title":"x"})"));
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_EQ(readOnly.error().CodeName, "Forbidden");
  // Reading by a malformed id is refused with a message about the id, whereas deleting by one
  // answers "worksheet not found".
  auto notUUID = service_->GetWorksheetByID(Caller(), "abc");
  ASSERT_FALSE(notUUID.has_value());
  EXPECT_EQ(notUUID.error().Msg, "invalid worksheet id: abc");
}

TEST_F(WorksheetTest, ListPagesAndFilters) {
  // Doubled braces are literal ones in the format string. Account 1 gets w0 to w2 with tags t0 to
  // t2.
  for (int i = 0; i < 3; ++i) Save(fmt::format(R"({{"title":"w{}","tags":["t{}"]}})", i, i));
  // The row of account 2 must not be counted in any case below, which is why an empty query
  // expects 3 and not 4.
  Save(R"({"title":"other"})", "", 2);
  struct Case {
    std::string query;
    std::size_t count;
    bool more;
  } cases[] = {{"", 3, false}, {"size=1", 1, false}, {"size=2", 2, true}, {"f_tags=t1", 1, false},
               {"order=tags&dir=desc", 3, false}, {"order=title", 3, false}, {"search=w2", 1, false}};
  for (const auto& c : cases) {
    // With size=2 two of the three rows come back and More is true; the filter and the search each
    // match a single row.
    auto page = service_->GetWorksheets(Caller(), c.query);
    ASSERT_TRUE(page.has_value()) << c.query << ": " << page.error().Text();
    EXPECT_EQ(page->Items.size(), c.count) << c.query;
    EXPECT_EQ(page->More, c.more) << c.query;
  }
  auto ordered = service_->GetWorksheets(Caller(), "order=title&dir=desc");
  EXPECT_EQ(ordered->Items.front().Title, "w2");
  const std::string cid = ordered->Items.front().CID;
  auto byCID = service_->GetWorksheets(Caller(), "f__cid=" + cid);
  ASSERT_TRUE(byCID.has_value()) << byCID.error().Text();
  ASSERT_EQ(byCID->Items.size(), 1u);
  EXPECT_EQ(byCID->Items[0].CID, cid);
  // A column that cannot be sorted by is refused when the query is parsed and is not silently
  // ignored.
  auto bad = service_->GetWorksheets(Caller(), "order=nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Msg.starts_with("unable to parse query")) << bad.error().Msg;
}

// The list's answer is written from the page's texts without records: it must be the text of the
// records GetWorksheets gives, and fail as it fails.
TEST_F(WorksheetTest, WrittenListIsTheRecordsText) {
  // One document gathers what the two writers could treat differently: escapes, hints and order
  // entries of the wrong kind, an entry that is no object and a repeated name.
  const std::string document =
      R"({"access_keys":{"k":{}},"queries":[{"name":"n \"1\" <b>","hints":["h\u2028",7,null],"order":[)"
      R"({"graph":"/graph/x"},"/graph/y",3,{"other":1}],"query":"metric:cpu & \\ \u00e9"},{"query":"q"},5,)"
      R"({"name":"dup","name":"last"}]})";
  // The document is an argument and sits in dollar quotes, so neither its braces nor its quotes
  // need escaping. The tags include ones PostgreSQL quotes in an array's text, among them the word
  // NULL and an empty string. The other rows cover null columns, an empty document and the mark in
  // capitals; the graph rows repeat a graph and share an ordering.
  db_->Exec(fmt::format(
      "INSERT INTO worksheets (worksheetid, title, json, description, notes, worksheet_tags, account_id) VALUES "
      "('00000000-0000-4000-8000-000000000001', 'a <b> & \"c\" \\ é', $doc${0}$doc$, NULL, E'line\\nnext', "
      "ARRAY['a b', 'x,y', 'q\"uote', 'back\\slash', 'Favorite', 'favorite', 'NULL', '', 'plain'], 1), "
      "('00000000-0000-4000-8000-000000000002', NULL, NULL, 'd', NULL, NULL, 1), "
      "('00000000-0000-4000-8000-000000000003', 't', '{{}}', NULL, NULL, '{{}}', 1), "
      "('00000000-0000-4000-8000-000000000004', 't4', NULL, NULL, NULL, '{{FAVORITE}}', 1);"
      "INSERT INTO worksheet_graphs VALUES "
      "('00000000-0000-4000-8000-000000000001', '{1}', 3), ('00000000-0000-4000-8000-000000000001', '{2}', 1), "
      "('00000000-0000-4000-8000-000000000001', '{3}', 3), ('00000000-0000-4000-8000-000000000001', '{1}', 2), "
      "('00000000-0000-4000-8000-000000000003', '{2}', 7)",
      document, kG1, kG2, kG3));
  // This is the expected side: records from GetWorksheets, each written by its own WriteJSON
  // inside an array opened here.
  auto recordsText = [&](const std::string& query) -> errors::Result<std::pair<std::string, bool>> {
    auto page = service_->GetWorksheets(Caller(), query);
    if (!page) return std::unexpected(page.error());
    std::string text;
    json::Stream out(text);
    out.BeginArray();
    for (const auto& ws : page->Items) ws.WriteJSON(out);
    out.EndArray();
    return std::pair{text, page->More};
  };
  auto written = [&](const std::string& query) -> errors::Result<std::pair<std::string, bool>> {
    std::string text;
    auto more = service_->WriteWorksheets(Caller(), query, text);
    if (!more) return std::unexpected(more.error());
    return std::pair{text, *more};
  };
  // The queries cover a full list, a page with more to follow, a filter, and a query that both
  // ways must refuse.
  for (const std::string query : {"order=title", "size=2&order=title", "f_tags=plain", "order=nope"}) {
    auto want = recordsText(query);
    auto got = written(query);
    // Stopping here matters: below, both results are read as values or both as errors, depending
    // on want alone.
    ASSERT_EQ(want.has_value(), got.has_value()) << query;
    if (want) {
      EXPECT_EQ(got->first, want->first) << query;
      EXPECT_EQ(got->second, want->second) << query;
    } else {
      // The two calls may fall in different seconds, so the times are cut from both texts.
      EXPECT_EQ(Untimed(got.error().Text()), Untimed(want.error().Text())) << query;
    }
  }
  auto all = written("order=title");
  ASSERT_TRUE(all.has_value());
  // Equal texts could both lack the mark, so its presence is checked once on its own.
  EXPECT_NE(all->first.find(R"("favorite":true)"), std::string::npos);

  // Refusals: a stored document that is no JSON, then a tag list with a NULL element.
  // Each names the place it always named.
  struct Refusal {
    const char* change;
    const char* place;
  } refusals[] = {{"UPDATE worksheets SET json = '{\"queries\":' WHERE title = 't'", "worksheet.worksheetFromDB"},
                  {"UPDATE worksheets SET json = NULL, worksheet_tags = ARRAY['a', NULL]",
                   "worksheet.db.WorksheetDB.GetWorksheets"}};
  // The changes add up. The second one also sets every document to NULL, so the broken JSON left
  // by the first cannot be the reason for its refusal.
  for (const auto& r : refusals) {
    db_->Exec(r.change);
    auto want = recordsText("");
    auto got = written("");
    ASSERT_FALSE(want.has_value()) << r.change;
    ASSERT_FALSE(got.has_value()) << r.change;
    EXPECT_EQ(Untimed(got.error().Text()), Untimed(want.error().Text())) << r.change;
    // Proc is compared with a fixed name, so the two ways cannot drift to a new place together
    // unnoticed.
    EXPECT_EQ(got.error().Proc, r.place);
  }
}

TEST_F(WorksheetTest, DeleteKeepsAnotherAccountsRows) {
  auto ws = Save(R"({"title":"w","graphs":[{"graph":"/graph/)" + std::string(kG1) + R"("}]})");
  auto foreign = service_->DeleteWorksheet(Caller(2), IDOf(ws));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Msg, "worksheet not found");
  // The refused delete must not have removed the graph rows before finding that the worksheet
  // belongs to another account.
  EXPECT_EQ(Side("SELECT count(*) FROM worksheet_graphs"), "1");
  auto notUUID = service_->DeleteWorksheet(Caller(), "nope");
  ASSERT_FALSE(notUUID.has_value());
  EXPECT_EQ(notUUID.error().Msg, "worksheet not found");
  auto deleted = service_->DeleteWorksheet(Caller(), IDOf(ws));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  // The result counts worksheets only; the graph row that goes with it is not included.
  EXPECT_EQ(*deleted, 1);
  // The two counts are joined as text, so "00" means both tables are empty.
  EXPECT_EQ(Side("SELECT count(*) FROM worksheet_graphs") + Side("SELECT count(*) FROM worksheets"), "00");
}

TEST_F(WorksheetTest, AFailedCommitIsTheAnswer) {
  // A deferred check, run only at commit, refuses the title.
  db_->Exec(
      "CREATE FUNCTION refuse_title() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.title = 'refused' THEN RAISE EXCEPTION 'refused at commit'; END IF; RETURN NEW; END $$;"
      "CREATE CONSTRAINT TRIGGER refuse_title AFTER INSERT OR UPDATE ON worksheets "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_title();"
      "CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF OLD.title = 'kept' THEN RAISE EXCEPTION 'refused at commit'; END IF; RETURN OLD; END $$;"
      "CREATE CONSTRAINT TRIGGER refuse_delete AFTER DELETE ON worksheets "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_delete();");
  // The trigger is deferred, so the INSERT itself succeeds and the error first appears at commit.
  // A save that ignored the commit's result would answer with a worksheet that was never stored.
  auto refused = service_->SaveWorksheet(Caller(), Parse(R"({"title":"refused"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "unable to close transaction");
  EXPECT_EQ(refused.error().Status, 500);
  EXPECT_EQ(Side("SELECT count(*) FROM worksheets"), "0");

  // This title passes the first trigger, which refuses only "refused", so the row is really
  // committed before the delete is tried.
  auto kept = Save(R"({"title":"kept"})");
  auto gone = service_->DeleteWorksheet(Caller(), IDOf(kept));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Msg, "unable to close transaction");
  // The failed commit rolls the delete back, so the row is there again.
  EXPECT_EQ(Side("SELECT count(*) FROM worksheets"), "1");
}

}  // namespace
}  // namespace dravik::worksheet
