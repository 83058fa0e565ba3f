// The point records' JSON forms, their readers and the timestamp texts.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "data/points.h"

namespace dravik::data {
namespace {

using namespace std::chrono;

// Checks that point values keep their time, period and data when written to JSON and read back,
// and that times outside a signed 64-bit count of nanoseconds are refused or clamped. Writing
// tests build a value, often through numeric(), and compare the whole text from written(), so
// member order and number form count too. Reading tests call UnmarshalJSON and then look at the
// fields. The constant kT is the common reference instant, and no test changes anything outside
// its own locals.
constexpr std::int64_t T = 1700000000;
const PointTime kT = PointTime(seconds(T));

// A failed write is recorded with its error text, and the empty string returned then also fails
// the caller's comparison. EXPECT is used because ASSERT returns without a value and so does not
// compile in a function that returns one.
std::string written(const Value& v) {
  auto j = v.MarshalJSON();
  EXPECT_TRUE(j) << j.error().Text();
  return j ? json::Write(*j) : "";
}

// Leaving data empty builds a point without data, whose fields are written as null. Empty units
// mean seconds.
NumericValue numeric(std::string format, std::vector<std::string> fields, std::optional<NumericData> data,
                     std::string units = "") {
  NumericValue v;
  v.TimestampUnits = std::move(units);
  v.Format = {std::move(format), std::move(fields)};
  v.Time = kT;
  v.Data = data;
  return v;
}

TEST(Timestamps, FormatAndParse) {
  EXPECT_EQ(formatTimestamp(kT), "1700000000");
  // The fraction is three digits of milliseconds and is left out when it is zero, as in the line
  // above.
  EXPECT_EQ(formatTimestamp(kT + milliseconds(250)), "1700000000.250");
  EXPECT_EQ(formatTimestamp(kT + microseconds(999)), "1700000000");  // below a millisecond
  // Seconds are rounded down and the fraction counts forward from there: -0.5 s is -1 s plus 500
  // ms, hence "-1.500".
  EXPECT_EQ(formatTimestamp(PointTime(milliseconds(-500))), "-1.500");

  EXPECT_EQ(*parseTimestamp("1700000000"), kT);
  EXPECT_EQ(*parseTimestamp("1700000000.5"), kT + milliseconds(5));  // the piece counts milliseconds
  // Whatever follows a second dot is ignored, so this is 250 ms and not 250.9.
  EXPECT_EQ(*parseTimestamp("1700000000.250.9"), kT + milliseconds(250));
  // The last two fail differently: twenty nines do not fit a 64-bit integer, while
  // 9223372036854775807 does fit but is far too many seconds for a nanosecond clock.
  for (const auto* bad : {"x", "1.x", "", "99999999999999999999", "9223372036854775807"}) {
    auto t = parseTimestamp(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(t.error().Msg.starts_with(std::string("unable to parse timestamp ") + bad + ": ")) << t.error().Msg;
  }
}

// The range of the times (about the years 1677 to 2262): its ends read and write, whole seconds
// beyond it take its bounds, and texts beyond it are refused; none wraps to another time.
TEST(Timestamps, AtAndBeyondTheRange) {
  // The largest count of nanoseconds is 9223372036.854775807 s, so .854 fits and .855 does not.
  // The millisecond piece carries its own sign and is added to the seconds, which is why the low
  // end is spelled "-9223372036.-854". In the last text the seconds are fine, but the millisecond
  // piece alone exceeds the range.
  const std::pair<const char*, std::optional<PointTime>> texts[] = {
      {"9223372036.854", PointTime(milliseconds(9223372036854))},
      {"9223372036.855", std::nullopt},
      {"-9223372036.-854", PointTime(milliseconds(-9223372036854))},
      {"-9223372036.-855", std::nullopt},
      {"9999999999.250", std::nullopt},
      {"1.9223372036854775807", std::nullopt},
  };
  for (const auto& [text, want] : texts) {
    auto t = parseTimestamp(text);
    if (!want) {
      ASSERT_FALSE(t) << text;
      EXPECT_EQ(t.error().Msg, std::string("unable to parse timestamp ") + text + ": value out of range");
    } else {
      ASSERT_TRUE(t) << text << ": " << t.error().Msg;
      EXPECT_EQ(*t, *want) << text;
    }
  }
  // Seconds given as a double are refused rather than clamped. The check has to come before any
  // conversion, since casting a double such as -1e300 to an integer type that cannot hold it is
  // undefined behaviour.
  EXPECT_FALSE(timeFromSeconds(9999999999.25));
  EXPECT_FALSE(timeFromSeconds(-1e300));

  // 9223372036 is the last whole second that fits; one more already yields max().
  EXPECT_EQ(unixSeconds(9223372036), PointTime(seconds(9223372036)));
  EXPECT_EQ(unixSeconds(9223372037), PointTime::max());
  EXPECT_EQ(unixSeconds(-9999999999), PointTime::min());
  EXPECT_EQ(unixSeconds(std::numeric_limits<std::int64_t>::min()), PointTime::min());
  EXPECT_EQ(formatTimestamp(PointTime::max()), "9223372036.854");
  // The lower bound is -9223372036.854775808 s. Rounded down that is -9223372037 s, with
  // 0.145224192 s left over, hence .145.
  EXPECT_EQ(formatTimestamp(unixSeconds(-9999999999)), "-9223372037.145");

  HistogramValue h;
  ASSERT_TRUE(h.UnmarshalJSON("[1,1e300,null]"));
  EXPECT_EQ(h.Period, nanoseconds::max());
  ASSERT_TRUE(h.UnmarshalJSON("[1,-1e300,null]"));
  EXPECT_EQ(h.Period, nanoseconds::min());
  // The period is cut to whole seconds before it is converted. With its .9 it would lie above the
  // maximum and be clamped instead.
  ASSERT_TRUE(h.UnmarshalJSON("[1,9223372036.9,null]"));
  EXPECT_EQ(h.Period, seconds(9223372036));
}

TEST(NumericValue, WrittenForms) {
  const NumericData d{.Count = 4, .Counter = 0.5, .Value = 1.5};
  struct Case {
    NumericValue v;
    std::string want;
  };
  // A tuple keeps the order given and writes null for an unknown name, while an object sorts its
  // members, merges repeats and drops unknown names. Names match in any case here, and "time" is
  // another name for "timestamp". The csv and legacy rows ask for "ms" and still get seconds: of
  // the formats in this table, only the tuple is shown to follow the units.
  const std::vector<Case> cases = {
      {numeric("tuple", {"timestamp", "value"}, d), "[1700000000,1.5]"},
      {numeric("tuple", {"timestamp", "value"}, d, "ms"), "[1700000000000,1.5]"},
      {numeric("TUPLE", {"Value", "foo", "count"}, std::nullopt), "[null,null,null]"},
      {numeric("tuple", {"count", "TIME"}, d), "[4,1700000000]"},
      {numeric("tuple", {}, d), "[]"},
      {numeric("object", {"time", "value", "timestamp", "value", "foo"}, d),
       "{\"timestamp\":1700000000,\"value\":1.5}"},
      {numeric("object", {"stddev", "count"}, std::nullopt), "{\"count\":null,\"stddev\":null}"},
      {numeric("object", {}, d), "{}"},
      {numeric("csv", {"value"}, std::nullopt, "ms"), "[1700000000,null]"},
      {numeric("legacy", {}, d, "ms"),
       "[1700000000,{\"count\":4,\"counter\":0.5,\"counter2\":0,\"counter2_stddev\":0,\"counter_stddev\":0,"
       "\"derivative\":0,\"derivative2\":0,\"derivative2_stddev\":0,\"derivative_stddev\":0,\"stddev\":0,"
       "\"value\":1.5}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.v), c.want) << c.v.Format.Format;

  // With no format the point is a pair whose time is a JSON number of seconds, so 250 ms shows as
  // .25. In milliseconds the same time is the whole number 1700000000250.
  auto quarter = numeric("", {}, std::nullopt);
  quarter.Time += milliseconds(250);
  EXPECT_EQ(written(quarter), "[1700000000.25,null]");
  quarter.TimestampUnits = "ms";
  quarter.Format = {"tuple", {"timestamp"}};
  EXPECT_EQ(written(quarter), "[1700000000250]");
}

TEST(NumericValue, Reader) {
  NumericValue pair;
  // In JSON the time is a plain number, so .5 is half a second, unlike in parseTimestamp, where
  // ".5" means 5 ms.
  ASSERT_TRUE(pair.UnmarshalJSON("[1700000000.5, 3]"));
  EXPECT_EQ(pair.Time, kT + milliseconds(500));
  ASSERT_TRUE(pair.Data);
  EXPECT_EQ(*pair.Data, NumericData{.Value = 3});

  NumericValue object;
  // The expected data holds the count alone: 2.9 is cut to 2, "Value" is not taken because reading
  // is strict about case, and the text under "stddev" is skipped without an error.
  ASSERT_TRUE(object.UnmarshalJSON(R"({"timestamp": 1700000000, "count": 2.9, "Value": 7, "stddev": "x"})"));
  EXPECT_EQ(object.Time, kT);
  ASSERT_TRUE(object.Data);
  EXPECT_EQ(*object.Data, NumericData{.Count = 2});

  NumericValue onlyTime;
  // Writing accepts "time" as a name but this reader does not, so the point stays at the epoch
  // without data.
  ASSERT_TRUE(onlyTime.UnmarshalJSON(R"({"time": 5})"));
  EXPECT_EQ(onlyTime.Time, PointTime{});
  EXPECT_FALSE(onlyTime.Data);

  NumericValue unnamed;  // any member with a number creates the data, named ones fill it
  ASSERT_TRUE(unnamed.UnmarshalJSON(R"([1, {"x": 1, "counter": 2, "count": 1e30}])"));
  ASSERT_TRUE(unnamed.Data);
  EXPECT_EQ(unnamed.Data->Counter, 2);
  EXPECT_EQ(unnamed.Data->Count, INT64_MAX);  // beyond the range: its bound

  NumericValue refused;
  // An array must hold exactly two elements; the refusal repeats the input text.
  auto length = refused.UnmarshalJSON("[1, 2, 3]");
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().Msg, "invalid numeric_value length: [1, 2, 3]");
  EXPECT_EQ(length.error().Status, 400);
  EXPECT_FALSE(refused.UnmarshalJSON("\"text\""));
  EXPECT_FALSE(refused.UnmarshalJSON("[1"));
  EXPECT_FALSE(refused.UnmarshalJSON("[1e300, 1]"));  // a time no clock holds
}

TEST(HistogramAndText, FormsAndReaders) {
  HistogramValue h;
  h.Time = kT;
  h.Period = seconds(60);
  h.Data = std::map<std::string, std::int64_t>{{"b", 3}, {"a", 1}};
  EXPECT_EQ(written(h), "[1700000000,60,{\"a\":1,\"b\":3}]");
  h.Data.reset();
  // The units apply to the time alone: 1.5 s stays 1.5 in the output while the time is multiplied
  // by 1000.
  h.Period = milliseconds(1500);
  h.TimestampUnits = "ms";
  EXPECT_EQ(written(h), "[1700000000000,1.5,null]");

  HistogramValue read;
  // The period 60.9 is cut to 60 s and the count 2.5 to 2. The entry "x" is dropped because its
  // value is no number, and the other key is kept exactly as spelled, not parsed.
  ASSERT_TRUE(read.UnmarshalJSON(R"([1700000000, 60.9, {"+1.0e+01": 2.5, "x": "y"}])"));
  EXPECT_EQ(read.Time, kT);
  EXPECT_EQ(read.Period, seconds(60));
  EXPECT_EQ(read.Data, (std::map<std::string, std::int64_t>{{"+1.0e+01", 2}}));
  HistogramValue kept;
  ASSERT_TRUE(kept.UnmarshalJSON(R"(["t", "p", []])"));  // other types leave the fields
  EXPECT_FALSE(kept.Data);
  auto short_ = kept.UnmarshalJSON("[1, 2]");
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Msg, "invalid histogram_value length: [1, 2]");

  TextValue t;
  t.Time = kT;
  EXPECT_EQ(written(t), "[1700000000,null]");
  t.Value = "up";
  t.TimestampUnits = "ms";
  EXPECT_EQ(written(t), "[1700000000000,\"up\"]");

  TextValue readText;
  ASSERT_TRUE(readText.UnmarshalJSON(R"([1700000000.25, "down"])"));
  EXPECT_EQ(readText.Time, kT + milliseconds(250));
  EXPECT_EQ(readText.Value, "down");
  TextValue noText;
  // A number where the text belongs is no error; the value is just left unset.
  ASSERT_TRUE(noText.UnmarshalJSON("[1, 2]"));
  EXPECT_FALSE(noText.Value);
  auto wrong = noText.UnmarshalJSON("[1]");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Msg, "invalid text_value length: [1]");
}

// A point's own kind hands back the same object, compared by address, so nothing is copied.
// Another kind answers nullptr, which a caller has to test before use.
TEST(Value, KindsAnswerForThemselves) {
  NumericValue n;
  HistogramValue h;
  TextValue t;
  EXPECT_EQ(n.Numeric(), &n);
  EXPECT_EQ(n.Histogram(), nullptr);
  EXPECT_EQ(h.Histogram(), &h);
  EXPECT_EQ(h.Text(), nullptr);
  EXPECT_EQ(t.Text(), &t);
  EXPECT_EQ(t.Numeric(), nullptr);
}

}  // namespace
}  // namespace dravik::data
