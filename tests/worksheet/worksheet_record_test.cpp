// The worksheet record read from its stored row: the smart queries taken from the stored document
// in every shape it may hold (repeated members, entries of the wrong kind, both "order" forms,
// documents that are no JSON object), and the record's answer text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "worksheet/detail/stored_queries.h"
#include "worksheet/worksheet.h"

namespace dravik::worksheet {
namespace {

// The two kinds of expectation share one field. They cannot be confused, because a successful
// answer is either "null" or text that starts with "[", never "! ".
struct StoredCase {
  const char* document;
  const char* queries;  // the answer's "smart_queries", or the refusal's reason after "! "
};

TEST(WorksheetRecordTest, SmartQueriesComeFromTheStoredDocument) {
  // The table is read twice below: first through worksheetFromDB, one record per document, then
  // through detail::ReadStoredQueries with one shared vector. A row added here therefore has to
  // hold for both.
  const StoredCase cases[] = {
      {R"({})", "null"},
      {R"({"queries":[]})", "null"},
      {R"({"queries":{"name":"a"}})", "null"},
      {R"({"queries":[1,"x",null,[{"name":"a"}]]})", "null"},
      {R"({"access_keys":{"k":{"queries":[{"name":"inner"}]}},"queries":[{"name":"a","query":"q","x":[{"name":"b"}]}]})",
       R"([{"name":"a","query":"q"}])"},
      {R"({"queries":[{"query":5,"name":["n"],"hints":"h"}]})", R"([{"name":"","query":""}])"},
      {R"({"queries":[{"hints":["a",1,null,{"h":"b"},["c"],"d"]}]})",
       R"([{"name":"","hints":["a","","","","","d"],"query":""}])"},
      {R"({"queries":[{"order":[{"graph":"/graph/1"},"/graph/2",3,null,{"g":"x"},{"graph":4},["/graph/5"],{"graph":"/graph/6","graph":7},{"graph":1,"graph":"/graph/8"}]}]})",
       R"([{"name":"","order":[{"graph":"/graph/1"},{"graph":"/graph/2"},null,null,null,null,null,null,{"graph":"/graph/8"}],"query":""}])"},
      // A repeated member keeps its last value, wherever it stands.
      {R"({"queries":[{"name":"a"}],"queries":[{"name":"b"},{"name":"c","name":"d","query":"e","query":null}]})",
       R"([{"name":"b","query":""},{"name":"d","query":""}])"},
      {R"({"queries":[{"name":"a"}],"queries":7})", "null"},
      {R"({"queries":[{"hints":["a"],"hints":["b"],"order":["/graph/1"],"order":{}}]})",
       R"([{"name":"","hints":["b"],"query":""}])"},
      {R"({"queries":[{"name":"\u00e9\n\"<&>\u2028"}]} trailing)",
       R"([{"name":"é\n\"\u003c\u0026\u003e\u2028","query":""}])"},
      {R"([{"queries":[{"name":"a"}]}])", "! not a JSON object"},
      {R"("text")", "! not a JSON object"},
      {R"({"queries":[{"name":"a"})", "! invalid JSON"},
      {R"({"queries":[{"name":"a"}], "n": 1e999})", "! invalid JSON"},
      {"", "! invalid JSON"},
      // What the document reader accepts, and no more: a byte order mark, escapes and surrogate
      // pairs, well-formed UTF-8, numbers a double holds.
      {"\xEF\xBB\xBF {\"queries\":[{\"name\":\"\\ud83d\\ude00\\/\\u0000\xC3\xA9\"}]}",
       "[{\"name\":\"\xF0\x9F\x98\x80/\\u0000\xC3\xA9\",\"query\":\"\"}]"},
      {R"({"n":[-0,1.5e-400,18446744073709551616,-9223372036854775809],"queries":[{"name":"a"}]})",
       R"([{"name":"a","query":""}])"},
      {"\xEF\xBB{}", "! invalid JSON"},
      {R"({"queries":[{"name":"\ud83d"}]})", "! invalid JSON"},
      {R"({"queries":[{"name":"\ude00"}]})", "! invalid JSON"},
      {"{\"queries\":[{\"name\":\"\xC0\xAF\"}]}", "! invalid JSON"},
      {"{\"queries\":[{\"name\":\"\xED\xA0\x80\"}]}", "! invalid JSON"},
      {"{\"queries\":[{\"name\":\"tab\tin text\"}]}", "! invalid JSON"},
      {R"({"n":01})", "! invalid JSON"},
      {R"({"n":1.})", "! invalid JSON"},
      {R"({"n":-})", "! invalid JSON"},
      {R"({"n":[1,]})", "! invalid JSON"},
      {R"({"n":1,})", "! invalid JSON"},
      {R"({"n":tru})", "! invalid JSON"},
      {R"({"n":"\x"})", "! invalid JSON"},
      {R"({"n":1e400})", "! invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    db::Worksheet row{.WorksheetID = "00000000-0000-4000-8000-000000000001", .JSON = std::string(c.document)};
    auto ws = worksheetFromDB(row);
    std::string expected = c.queries;
    if (expected.starts_with("! ")) {
      ASSERT_FALSE(ws.has_value());
      EXPECT_EQ(ws.error().Msg, "invalid worksheet JSON");
      // Msg is the same for both kinds of refusal. Only the full text tells "not a JSON object"
      // from "invalid JSON", so the reason after the two-character prefix is searched for there.
      EXPECT_NE(ws.error().Text().find(expected.substr(2)), std::string::npos) << ws.error().Text();
      continue;
    }
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    EXPECT_EQ(json::Write(ws->ToJSON()["smart_queries"]), expected);
    // The record keeps the document byte for byte, including a leading byte order mark or text
    // after the closing brace.
    EXPECT_EQ(ws->JSON, c.document);
  }
  // A list reads its documents one after another into the same places: nothing of one document's
  // queries may show in the next one's, in either order.
  std::vector<Query> places;
  // The second pass starts with whatever the first left in the vector, so each document is read
  // after both of its neighbours in the table.
  for (bool reverse : {false, true}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // In reverse, i = 0 picks the last case and the last i picks case 0.
      const auto& c = cases[reverse ? std::size(cases) - 1 - i : i];
      SCOPED_TRACE(c.document);
      // The result is a count. The vector may still hold entries of an earlier, longer document
      // behind it, so only the first *count places belong to this one.
      auto count = detail::ReadStoredQueries(c.document, places);
      if (std::string_view(c.queries).starts_with("! ")) {
        // The first loop has already checked the reason. What matters here is that the next
        // document is read correctly into places a refused one may have partly filled.
        EXPECT_FALSE(count.has_value());
        continue;
      }
      ASSERT_TRUE(count.has_value()) << count.error();
      json::Value read = json::Value::array();
      for (std::size_t q = 0; q < *count; ++q) read.push_back(places[q].ToJSON());
      // The record answers "null" when there are no queries, but an empty array is written as
      // "[]", so a count of zero is mapped by hand.
      EXPECT_EQ(*count == 0 ? std::string("null") : json::Write(read), c.queries);
    }
  }
}

TEST(WorksheetRecordTest, AnswerTextIsTheDocumentsText) {
  // This mixes what a writer must escape or replace: markup, quotes, a backslash, control
  // characters, U+2028 and the byte FF, which is not valid UTF-8. The space after \xff is needed,
  // since the "e" of "end" would otherwise be read as another hex digit.
  const std::string odd = "t\u00e9 <b>&amp;</b> \"q\" \\ \n\t\x01 \xe2\x80\xa8 \xff end";
  Worksheet full{.CID = "/worksheet/" + odd,
                 .Description = odd,
                 .Favorite = true,
                 .Graphs = std::vector<Graph>{{.CID = "/graph/1", .Ordering = 2}, {.CID = odd}},
                 .Notes = "",
                 .Queries = std::vector<Query>{{.Name = odd,
                                                .Order = {Graph{.CID = "/graph/1"}, std::nullopt, Graph{.CID = odd}},
                                                .Hints = {"", odd},
                                                .Query = odd},
                                               {}},
                 .Tags = std::vector<std::string>{"a", odd},
                 .Title = odd,
                 .JSON = "{}"};
  // Three states of the optional members: absent, filled, and present but empty or false. The last
  // keeps an empty list distinct from a missing one.
  const Worksheet records[] = {
      {},
      full,
      {.Favorite = false, .Graphs = std::vector<Graph>{}, .Queries = std::vector<Query>{}, .Tags = std::vector<std::string>{}},
  };
  for (const auto& ws : records) {
    std::string text;
    json::Stream out(text);
    ws.WriteJSON(out);
    // WriteJSON writes straight to text while ToJSON builds a value first. Comparing the two means
    // that a member added or reordered in only one of them fails here.
    EXPECT_EQ(text, json::Write(ws.ToJSON()));
  }
}

TEST(WorksheetRecordTest, DeepDocumentsAreRefused) {
  // The brackets balance, so depth is the only reason to refuse: three levels around "x" plus 600
  // arrays make 603. They sit in a member the queries do not use, so the limit has to hold for
  // skipped values too.
  std::string deep = R"({"queries":[{"x":)" + std::string(600, '[') + std::string(600, ']') + "}]}";
  auto ws = worksheetFromDB(db::Worksheet{.WorksheetID = "w", .JSON = deep});
  ASSERT_FALSE(ws.has_value());
  EXPECT_NE(ws.error().Text().find("nested deeper than 512 levels"), std::string::npos) << ws.error().Text();
}

}  // namespace
}  // namespace dravik::worksheet
