// The stored outcomes of ZELK and PromQL queries as the result cache holds them: both records are
// read by one reader, so one table of stored texts holds for both.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "lumbra/promql.h"
#include "lumbra/zelk.h"

namespace dravik::lumbra {
namespace {

// Two rows from 60 in steps of 60, with a null as the second value, so a gap in the data has to
// survive storing too.
const std::string kDF4 =
    R"({"version":"DF4","head":{"count":2,"start":60,"period":60},"meta":[{"kind":"numeric","label":"a"}],"data":[[1.5,null]]})";
const std::string kEnvelope = R"({"status":"success","data":{"resultType":"vector","result":[{"value":[1,"<1>"]}]}})";
// The two error texts differ in shape. PromQL records hold the first kind and ZELK records the
// second, so the table pairs each with its own reader.
const std::string kPromQLError = R"({"status":"error","errorType":"bad_data","error":"parse error"})";
const std::string kOwnError = R"({"code":"Database","status":500,"message":"refused"})";

// What one decoded record shows: whether it is a marker, which parts it holds, or the message of
// its failure.
struct Outcome {
  bool running = false;
  bool response = false;
  bool error = false;
  std::string failure;
  // EXPECT_EQ compares whole outcomes with this, so a new field is checked without further edits.
  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print the fields by name. It has to stay in the namespace of Outcome,
// where the test library finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{running " << o.running << ", response " << o.response << ", error " << o.error << ", failure \""
            << o.failure << "\"}";
}

// Works for both record types because they share the names Decode, Running, Response and Error. On
// failure the flags stay false and only the message is filled, so a failed read cannot be mistaken
// for a decoded state.
template <class Record>
Outcome outcomeOf(std::string_view text) {
  auto got = Record::Decode(text);
  if (!got) return {false, false, false, got.error().Msg};
  return {got->Running, got->Response != nullptr, got->Error.has_value(), {}};
}

// One expected outcome serves two texts, which differ only where the payload does. A stored "null"
// is not a failure: it decodes to a record with nothing set. Swapping "running" and "error" in the
// last two cases changes which complaint comes out, which shows that members are read in stored
// order.
TEST(CacheRecord, BothRecordsReadTheSameStates) {
  struct Case {
    std::string zelk, promql;
    Outcome want;
  } cases[] = {
      {"null", "null", {}},
      {"{\"running\":true}\n", "{\"running\":true}\n", {true, false, false, {}}},
      {R"({"response":)" + kDF4 + R"(,"running":false})" "\n", R"({"response":)" + kEnvelope + R"(,"running":false})",
       {false, true, false, {}}},
      {R"({"error":)" + kOwnError + R"(,"running":false})", R"({"error":)" + kPromQLError + R"(,"running":false})",
       {false, false, true, {}}},
      // Null members are absent, unknown ones ignored, a missing "running" is false.
      {R"({"response":null,"error":null,"running":null,"extra":[1]})",
       R"({"response":null,"error":null,"running":null,"extra":[1]})", {}},
      {"[1]", "[1]", {false, false, false, "unable to decode cache record: not an object"}},
      {R"({"running":"yes"})", R"({"running":"yes"})",
       {false, false, false, "unable to decode cache record: \"running\" is not a boolean"}},
      // The first member that does not read, in the order the record holds them, is the failure.
      {R"({"running":1,"error":[]})", R"({"running":1,"error":[]})",
       {false, false, false, "unable to decode cache record: \"running\" is not a boolean"}},
      {R"({"error":[],"running":1})", R"({"error":[],"running":1})",
       {false, false, false, "unable to decode cache record: " + std::string("an error is not an object")}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(outcomeOf<ZELKCacheResult>(c.zelk), c.want) << c.zelk;
    // A copy, so that the one differing message can be replaced without touching the shared
    // expectation.
    Outcome promql = c.want;
    // The PromQL reader words its own refusal of an error that is not an object.
    if (promql.failure.ends_with("an error is not an object")) promql.failure = "unable to decode cache record: not an object";
    EXPECT_EQ(outcomeOf<PromQLCacheResult>(c.promql), promql) << c.promql;
  }
  // Only the prefix is fixed here, as the rest comes from the JSON reader's own complaint.
  EXPECT_TRUE(outcomeOf<ZELKCacheResult>("not a record").failure.starts_with("unable to decode cache record: "));
  EXPECT_TRUE(outcomeOf<PromQLCacheResult>("").failure.starts_with("unable to decode cache record: "));
}

// Each record is encoded, decoded and compared with what went in. For the two answers the decoded
// record is encoded again and must give the same text, since the records hold their answers by
// pointer and comparing those would say nothing about content.
TEST(CacheRecord, StoredOutcomesReadBackAsWritten) {
  auto response = DF4ResponseFromJSON(*json::Read(kDF4));
  ASSERT_TRUE(response.has_value());
  ZELKCacheResult zelk{std::make_shared<const DF4Response>(*response), std::nullopt, false};
  auto text = zelk.Encode();
  ASSERT_TRUE(text.has_value());
  auto back = ZELKCacheResult::Decode(*text);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->Response);
  // Using value_or turns a failed second encoding into a mismatch instead of reading an empty
  // result.
  EXPECT_EQ(back->Encode().value_or(""), *text);

  auto envelope = json::Read(kEnvelope);
  // Takes only the "data" member of the envelope, because the status has a field of its own in the
  // response.
  PromQLResponse answer{"success", std::make_shared<const json::Value>((*envelope)["data"]), "", "", {"w"}};
  PromQLCacheResult promql{std::make_shared<const PromQLResponse>(answer), std::nullopt, false};
  auto stored = promql.Encode();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find(R"("value":[1,"\u003c1\u003e"])"), std::string::npos) << *stored;
  auto read = PromQLCacheResult::Decode(*stored);
  ASSERT_TRUE(read.has_value());
  // Both pointers are checked before the next line follows them; ASSERT ends the test if either is
  // null.
  ASSERT_TRUE(read->Response && read->Response->Data);
  EXPECT_EQ(json::Write(read->Response->ToJSON()), json::Write(answer.ToJSON()));
  EXPECT_EQ(read->Encode().value_or(""), *stored);

  // The second field is a string that itself looks like JSON. It has to come back as the same
  // string, which the comparison of the whole error below covers.
  PromQLCacheResult failed{nullptr, PromQLError{"error", R"({"a":1})", "bad_data", "parse error", {"w"}}, false};
  auto failedText = failed.Encode();
  ASSERT_TRUE(failedText.has_value());
  auto failedBack = PromQLCacheResult::Decode(*failedText);
  ASSERT_TRUE(failedBack.has_value());
  EXPECT_EQ(failedBack->Error, failed.Error);
}

// AppendJSON writes text directly while ToJSON builds a document first. The two must agree byte
// for byte, with HTML escaping on and off.
TEST(CacheRecord, AnswerTextIsTheDocumentsText) {
  auto value = [](std::string_view text) { return std::make_shared<const json::Value>(*json::Read(text)); };
  // The cases aim at places where two writers could drift apart: absent data against a JSON null,
  // very large and negative-zero numbers, characters beyond ASCII, the U+2028 separator, and the
  // characters that escaping changes.
  const PromQLResponse cases[] = {
      {},
      {"success", value(kEnvelope), "", "", {}},
      {"success", value("null"), "", "", {"<w>", "\u2028 & é"}},
      {"", value(R"([1e21,0.1,-0,"\u00e9\ud83d\ude00",{}])"), "bad_data", "<&>", {""}},
      {"error", nullptr, "", "", {}},
  };
  for (const auto& c : cases) {
    for (bool escapeHTML : {true, false}) {
      // Starts empty on each pass, because AppendJSON adds to what is already there.
      std::string text;
      c.AppendJSON(text, escapeHTML);
      EXPECT_EQ(text, json::Write(c.ToJSON(), {.escapeHTML = escapeHTML}));
    }
  }
}

// Members come out in a fixed order, and those without a value are left out altogether. The
// queries are filled by position, so reordering their fields would shift values to other names and
// fail here.
TEST(CacheRecord, QueryRecordsLogTheirNonEmptyMembersInOrder) {
  PromQLSeriesQuery series{{"up", "<b>"}, "1", "", "10"};
  PromQLLabelQuery label{{}, "", "2", "10"};
  EXPECT_EQ(json::Write(series.ToJSON()), R"({"match[]":["up","\u003cb\u003e"],"start":"1","account_id":"10"})");
  EXPECT_EQ(json::Write(label.ToJSON()), R"({"end":"2","account_id":"10"})");
  EXPECT_EQ(json::Write(PromQLRangeQuery{"up", "1", "2", "60", "", "10"}.ToJSON()),
            R"({"query":"up","start":"1","end":"2","step":"60","account_id":"10"})");
  EXPECT_EQ(json::Write(PromQLInstantQuery{"up", "5", "3s", ""}.ToJSON()), R"({"query":"up","time":"5","timeout":"3s"})");
  EXPECT_EQ(json::Write(PromQLMetadataQuery{"", "up", "10"}.ToJSON()), R"({"metric":"up","account_id":"10"})");
  // A query with nothing set still gives an object, not null.
  EXPECT_EQ(json::Write(PromQLMetadataQuery{}.ToJSON()), "{}");
}

// A thread keeps the key it made last: each record of a run on one thread, the same again or
// differing in one part (texts whose parts join to the same bytes among them), has its own key.
TEST(ResultKeys, OneThreadInARowGetsEachRecordsOwnKey) {
  // End and Period stay fixed, so the records below differ only in the parts passed in.
  auto zelk = [](std::int64_t account, std::int64_t start, std::string format, std::string query) {
    ZELKQuery q;
    q.AccountID = account;
    q.Start = start;
    q.End = 120;
    q.Period = 60;
    q.Format = std::move(format);
    q.Query = std::move(query);
    return q;
  };
  // Order matters in this list. A repeat right after the first record may be served from the kept
  // key, while each change after it must not be. Coming back to the first record later shows that
  // the key of the record in between is not handed out.
  for (const auto& q : {zelk(10, 60, "", "ab"), zelk(10, 60, "", "ab"), zelk(11, 60, "", "ab"), zelk(10, 0, "", "ab"),
                        zelk(10, 60, "a", "b"), zelk(10, 60, "", "ab"), zelk(10, 60, "ab", "")}) {
    // The expected key is built directly from the parts. The account is narrowed to 32 bits for
    // it, which the small ids used here fit.
    EXPECT_EQ(ZELKResultKey(q), cache::KeyLumbraZELKQuery(static_cast<std::int32_t>(q.AccountID), q.Start, q.End,
                                                          q.Period, q.Format, q.Query));
  }
  auto instant = [](std::string account, std::string time, std::string timeout, std::string query) {
    PromQLInstantQuery q;
    q.AccountID = std::move(account);
    q.Time = std::move(time);
    q.Timeout = std::move(timeout);
    q.Query = std::move(query);
    return q;
  };
  // Account "10" with time "1" and account "1" with time "01" both join to "101", and timeout "u"
  // with query "p" joins to "up". A comparison of joined text would take such records for the same
  // one, so the parts must be compared one by one.
  for (const auto& q : {instant("10", "1", "", "up"), instant("10", "1", "", "up"), instant("1", "01", "", "up"),
                        instant("10", "1", "u", "p"), instant("10", "1", "", "up"), instant("10", "2", "", "up")}) {
    EXPECT_EQ(PromQLInstantResultKey(q), cache::KeyLumbraPromQLInstantQuery(q.AccountID, q.Time, q.Timeout, q.Query));
  }
}

}  // namespace
}  // namespace dravik::lumbra
