// The DF4 form and the DF1 map of DF4 results, written by the shared JSON writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/df4_result.h"

namespace dravik::data {
namespace {

using tolvarkit::DF4Data;
using tolvarkit::DF4Value;

// Pins how column-wise results become the DF1 map of timed rows and the DF4 document. result()
// builds an input whose kinds and columns may differ in number, and df1() renders it through both
// APIFormat() and AppendAPIFormat(), recording a failure if the two texts differ. The row cases
// compare that text with literal JSON, so a change to one writer has to be matched in the other.
// The last test starts from a gateway response and checks both forms of the same data.
DF4Result result(std::int64_t start, std::int64_t period, std::int64_t count, std::vector<std::string> kinds,
                 std::vector<std::vector<DF4Value>> columns) {
  DF4Result r;
  r.Head.Start = start;
  r.Head.Period = period;
  r.Head.Count = count;
  for (auto& k : kinds) r.Meta.push_back({k, "l", {}});
  for (auto& c : columns) r.Data.push_back(DF4Data(std::move(c)));
  r.Query = "q";
  return r;
}

// The document's text; the streamed text must be the same.
std::string df1(const DF4Result& r) {
  const std::string written = json::Write(r.APIFormat());
  std::string streamed;
  r.AppendAPIFormat(streamed);
  EXPECT_EQ(streamed, written);
  return written;
}

TEST(APIFormat, Rows) {
  struct Case {
    std::string name;
    DF4Result r;
    std::string want;
  };
  auto hist = DF4Value(DF4Value::Object{{"b2", DF4Value(2.0)}, {"a1", DF4Value(std::int64_t{3})}});
  // A text cell may be a list of [number, text] pairs. The DF1 row keeps the text alone, so this
  // value is expected as "up" and its 250 does not appear.
  auto pairs = DF4Value(DF4Value::List{DF4Value(DF4Value::List{DF4Value(250.0), DF4Value("up")})});
  // Row i is timed start + i * period, and _end is start + count * period: 1000, 60 and 3 give
  // rows at 1000, 1060 and 1120 and an end of 1180. Cells are gathered by time, so with period 0
  // the three rows share time 7 and the same four cells. A value of the wrong type becomes null,
  // while a column that is too short, or of kind "other", adds no cell at all.
  const std::vector<Case> cases = {
      {"count 0", result(1000, 60, 0, {"numeric"}, {{}}),
       R"({"_data":[],"_end":1000,"_period":60,"_query":"q","_start":1000})"},
      {"one numeric column", result(1000, 60, 3, {"numeric"}, {{1.5, 2.0, 3.25}}),
       R"({"_data":[[1000,[1.5]],[1060,[2]],[1120,[3.25]]],"_end":1180,"_period":60,"_query":"q","_start":1000})"},
      {"numeric and histogram", result(0, 60, 1, {"numeric", "histogram"}, {{std::int64_t{4}}, {hist}}),
       R"({"_data":[[0,60,[4,{"a1":3,"b2":2}]]],"_end":60,"_period":60,"_query":"q","_start":0})"},
      {"no columns", result(0, 60, 2, {}, {}),
       R"({"_data":[null,null],"_end":120,"_period":60,"_query":"q","_start":0})"},
      {"wrong types and text pairs", result(0, 60, 2, {"numeric", "text", "other"}, {{"x", DF4Value()}, {pairs, 1.0}, {1.0, 2.0}}),
       R"({"_data":[[0,[null,"up"]],[60,[null,null]]],"_end":120,"_period":60,"_query":"q","_start":0})"},
      {"five meta entries, four columns, period 0", result(7, 0, 3, {"numeric", "numeric", "numeric", "numeric", "numeric"}, {{1.0}, {2.0}, {3.0}, {4.0}}),
       R"({"_data":[[7,[1,2,3,4]],[7,[1,2,3,4]],[7,[1,2,3,4]]],"_end":7,"_period":0,"_query":"q","_start":7})"},
      {"short column and values past the count", result(0, 10, 2, {"numeric", "numeric"}, {{1.0, 2.0, 3.0}, {5.0}}),
       R"({"_data":[[0,[1,5]],[10,[2]]],"_end":20,"_period":10,"_query":"q","_start":0})"},
      // A period of 2^62 comes back to the first time after four rows: the fifth row is the
      // first's time, and the two share its cells.
      {"times wrapping onto an earlier time", result(0, std::int64_t{1} << 62, 5, {"numeric"}, {{1.0, 2.0, 3.0, 4.0, 5.0}}),
       R"({"_data":[[0,[1,5]],[4611686018427387904,[2]],[-9223372036854775808,[3]],[-4611686018427387904,[4]],[0,[1,5]]],)"
       R"("_end":4611686018427387904,"_period":4611686018427387904,"_query":"q","_start":0})"},
      {"the most rows before times wrap", result(0, std::int64_t{1} << 62, 4, {"numeric"}, {{1.0, 2.0, 3.0, 4.0, 5.0}}),
       R"({"_data":[[0,[1]],[4611686018427387904,[2]],[-9223372036854775808,[3]],[-4611686018427387904,[4]]],)"
       R"("_end":0,"_period":4611686018427387904,"_query":"q","_start":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(df1(c.r), c.want) << c.name;
}

TEST(APIFormat, ExtremeHeadsStayDefined) {
  // The second row's time would be INT64_MAX + INT64_MAX, which overflows a signed 64-bit integer.
  // The test asks for two rows and equal texts from both writers, and leaves the time itself
  // unpinned.
  auto r = result(INT64_MAX, INT64_MAX, 2, {"numeric"}, {{1.0, 2.0}});
  auto out = r.APIFormat();
  EXPECT_EQ(out["_data"].size(), 2u);
  (void)df1(r);
}

TEST(DF4Form, FromResponse) {
  lumbra::DF4Response response;
  response.Ver = "4";
  response.Head = {2, 100, 60, {"e1"}, {"w1", "w2"}, ""};
  response.Meta = {{"numeric", "cpu", {"host:a"}}, {"text", "t", {}}};
  response.Data = {DF4Data({1.5, DF4Value(DF4Value::List{})}), DF4Data({"x", DF4Value()})};
  response.Query = "find(\"cpu\")";
  auto r = DF4Result::From(response);
  EXPECT_EQ(r.Query, response.Query);
  auto out = r.ToJSON();
  ASSERT_TRUE(out) << out.error().Text();
  // The query is left out of this form and shows up in the DF1 map below. The empty list in the
  // numeric column is written as null, and the second column's empty tags are omitted.
  EXPECT_EQ(json::Write(*out),
            R"({"version":"4","head":{"count":2,"start":100,"period":60,"error":"e1","warning":["w1","w2"]},)"
            R"("meta":[{"kind":"numeric","label":"cpu","tags":["host:a"]},{"kind":"text","label":"t"}],)"
            R"("data":[[1.5,null],["x",null]]})");
  EXPECT_EQ(df1(r), R"x({"_data":[[100,[1.5,"x"]],[160,[null,null]]],"_end":220,"_period":60,"_query":"find(\"cpu\")","_start":100})x");
}

}  // namespace
}  // namespace dravik::data
