/*
 * Checks the field types that keep an absent value, a null and a real value apart for texts,
 * 64-bit integers and times. Values come in through FromJSON, or through Scan with a column's text
 * and type name, and go out through ToJSON. Set tells that something was read and Valid that it
 * wasn't null. Where the flags are checked after a refusal, both are still true and an integer is
 * 0 or a text empty, so callers must go by the returned status and not by the flags.
 */
#include "request/fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dravik::request {
namespace {

// Text that doesn't parse marks the test failed and yields a null Value, which a field would then
// read as set but not valid.
json::Value parse(std::string_view text) {
  auto v = json::ReadAll(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A record as inbound alert notifications read theirs: members present in the object only.
struct Notification {
  FieldString name;
  FieldInt64 severity;
  FieldTime start;

  // Skipping a missing member is what leaves its Set false; handing the field a null instead would
  // set it. The first refusal ends the reading, so earlier members are already stored and later
  // ones untouched.
  errors::Status FromJSON(const json::Value& object) {
    if (auto it = object.find("name"); it != object.end()) {
      if (auto st = name.FromJSON(*it); !st) return st;
    }
    if (auto it = object.find("severity"); it != object.end()) {
      if (auto st = severity.FromJSON(*it); !st) return st;
    }
    if (auto it = object.find("start"); it != object.end()) {
      if (auto st = start.FromJSON(*it); !st) return st;
    }
    return {};
  }
};

TEST(Fields, AbsentNullAndValueStayApart) {
  Notification absent;
  ASSERT_TRUE(absent.FromJSON(parse("{}")));
  EXPECT_FALSE(absent.name.Set);
  EXPECT_FALSE(absent.severity.Set);
  EXPECT_FALSE(absent.start.Set);

  Notification nulls;
  ASSERT_TRUE(nulls.FromJSON(parse(R"({"name":null,"severity":null,"start":null})")));
  EXPECT_TRUE(nulls.name.Set);
  EXPECT_FALSE(nulls.name.Valid);
  EXPECT_TRUE(nulls.severity.Set);
  EXPECT_FALSE(nulls.severity.Valid);
  EXPECT_TRUE(nulls.start.Set);
  EXPECT_FALSE(nulls.start.Valid);
  EXPECT_EQ(json::Write(nulls.name.ToJSON()), "null");

  Notification values;
  // Fields write their own form, not the one they read: the text "2" goes out as the number 2, and
  // the RFC 3339 time as seconds since 1970.
  ASSERT_TRUE(values.FromJSON(parse(R"({"name":"cpu","severity":"2","start":"2024-05-01T12:00:00Z"})")));
  EXPECT_EQ(json::Write(values.name.ToJSON()), R"("cpu")");
  EXPECT_EQ(json::Write(values.severity.ToJSON()), "2");
  EXPECT_EQ(json::Write(values.start.ToJSON()), "1714564800");
}

// Writing a value needs both flags. The first field has only Valid, the second only Set and the
// third neither, and each holds a value that must not show.
TEST(Fields, NeverSetOrNullWritesNullWhateverTheValue) {
  FieldString s{.Set = false, .Valid = true, .Value = "x"};
  FieldInt64 i{.Set = true, .Valid = false, .Value = 9};
  FieldTime t{.Set = false, .Valid = false, .Value = 100};
  EXPECT_TRUE(s.ToJSON().is_null());
  EXPECT_TRUE(i.ToJSON().is_null());
  EXPECT_TRUE(t.ToJSON().is_null());
}

TEST(FieldString, ReadsTextsNumbersAndFlags) {
  // Numbers become plain decimals without an exponent or trailing zeros: 1.50 gives "1.5", and
  // 1e21 is written out as a 1 with 21 zeros.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("abc")", "abc"},  {R"("")", ""},     {"1.50", "1.5"},     {"3", "3"},         {"-0.25", "-0.25"},
      {"1e21", "1000000000000000000000"},       {"1e-7", "0.0000001"}, {"true", "true"}, {"false", "false"},
  };
  for (const auto& c : cases) {
    FieldString f;
    ASSERT_TRUE(f.FromJSON(parse(c.json))) << c.json;
    EXPECT_TRUE(f.Set && f.Valid) << c.json;
    EXPECT_EQ(f.Value, c.want) << c.json;
  }
  for (const char* bad : {"[1]", R"({"a":1})"}) {
    // Starting from "old" shows that a refused value clears what the field held before.
    FieldString f{.Set = false, .Valid = false, .Value = "old"};
    auto st = f.FromJSON(parse(bad));
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().CodeName, "InvalidValue");
    EXPECT_EQ(st.error().Msg, "unable to parse JSON into string");
    EXPECT_TRUE(f.Set && f.Valid);
    EXPECT_EQ(f.Value, "");
  }
}

TEST(FieldInt64, ReadsLooseNumbers) {
  // Fractions are cut toward zero, so "-7.9" gives -7 and -0.5 gives 0. The last two rows are the
  // limits of 64 bits and must come through exactly.
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {R"("42")", 42},   {R"("42.9")", 42},   {R"("-7.9")", -7},  {R"("+5")", 5},  {R"("1e3")", 1000},
      {"42.9", 42},      {"-0.5", 0},         {"true", 1},        {"false", 0},
      {R"("9223372036854775807")", 9223372036854775807},          {R"("-9223372036854775808")", INT64_MIN},
  };
  for (const auto& c : cases) {
    FieldInt64 f;
    ASSERT_TRUE(f.FromJSON(parse(c.json))) << c.json;
    EXPECT_TRUE(f.Set && f.Valid);
    EXPECT_EQ(f.Value, c.want) << c.json;
  }
}

TEST(FieldInt64, LargeIntegersKeepTheirDigitsOnlyAsText) {
  FieldInt64 number;
  FieldInt64 text;
  ASSERT_TRUE(number.FromJSON(parse("9007199254740993")));
  ASSERT_TRUE(text.FromJSON(parse(R"("9007199254740993")")));
  // 9007199254740993 is 2^53 + 1, which a double can't hold. The JSON number passes through a
  // double and lands on 2^53, while the text is read as an integer and keeps its last digit.
  EXPECT_EQ(number.Value, 9007199254740992);
  EXPECT_EQ(text.Value, 9007199254740993);
}

TEST(FieldInt64, RefusesWhatIsNoNumber) {
  FieldInt64 f;
  auto st = f.FromJSON(parse(R"("abc")"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().CodeName, "InvalidValue");
  EXPECT_EQ(st.error().Msg, "unable to parse JSON string into int64: abc");
  // The outer message quotes the refused text and the cause says why it didn't parse. This check
  // guards the dereference on the next line.
  ASSERT_NE(st.error().Unwrap(), nullptr);
  EXPECT_NE(st.error().Unwrap()->Msg.find("invalid syntax"), std::string::npos);
  EXPECT_TRUE(f.Set && f.Valid);
  EXPECT_EQ(f.Value, 0);

  // Values beyond 64 bits have no integer to truncate to.
  for (const char* bad : {R"("nan")", R"("1e30")", "1e30", "[1]", "{}"}) {
    FieldInt64 g;
    EXPECT_FALSE(g.FromJSON(parse(bad))) << bad;
    EXPECT_EQ(g.Value, 0);
  }
  FieldInt64 h;
  EXPECT_EQ(h.FromJSON(parse("[]")).error().Msg, "unable to parse JSON into int64");
}

TEST(FieldTime, TextSecondsAndRFC3339NameTheSameInstant) {
  // Part seconds are rounded down, not toward zero: half a second before 1970 is -0.5 and gives
  // -1. An offset is taken off first, so 14:00 at +02:00 is 12:00 UTC.
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {R"("1714564800")", 1714564800},
      {R"("2024-05-01T12:00:00Z")", 1714564800},
      {R"("2024-05-01T14:00:00.9+02:00")", 1714564800},
      {R"("1969-12-31T23:59:59.5Z")", -1},
      {"1714564800.7", 1714564800},
      {"-3", -3},
  };
  for (const auto& c : cases) {
    FieldTime f;
    ASSERT_TRUE(f.FromJSON(parse(c.json))) << c.json;
    EXPECT_EQ(f.Value, c.want) << c.json;
  }
  FieldTime bad;
  auto st = bad.FromJSON(parse(R"("yesterday")"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Msg, "unable to parse JSON string into timestamp: yesterday");
  ASSERT_NE(st.error().Unwrap(), nullptr);
  // Flags are no times, although FieldInt64 reads them as 1 and 0.
  for (const char* other : {"true", "[]", "{}"}) {
    FieldTime f;
    auto e = f.FromJSON(parse(other));
    ASSERT_FALSE(e) << other;
    EXPECT_EQ(e.error().Msg, "unable to parse JSON into timestamp");
    EXPECT_TRUE(f.Set && f.Valid);
  }
}

// A null text stands for SQL NULL. The column only views the text, so the text must outlive it;
// the tests pass string literals.
SQLColumnValue column(const char* text, const char* type) {
  return SQLColumnValue{text ? std::optional<std::string_view>(text) : std::nullopt, type};
}

// NULL is no failure: Scan succeeds and only the flags tell.
TEST(FieldScan, NullIsSetButNotValid) {
  FieldString s;
  FieldInt64 i;
  FieldTime t;
  ASSERT_TRUE(s.Scan(column(nullptr, "text")));
  ASSERT_TRUE(i.Scan(column(nullptr, "int8")));
  ASSERT_TRUE(t.Scan(column(nullptr, "timestamptz")));
  EXPECT_TRUE(s.Set && !s.Valid);
  EXPECT_TRUE(i.Set && !i.Valid);
  EXPECT_TRUE(t.Set && !t.Valid);
}

TEST(FieldScan, AcceptsItsColumnTypes) {
  FieldString s;
  ASSERT_TRUE(s.Scan(column("hello", "varchar")));
  EXPECT_EQ(s.Value, "hello");
  // A bytea column arrives as hex text and is decoded, so 41 42 43 becomes "ABC"; the varchar and
  // uuid texts are kept as they are.
  ASSERT_TRUE(s.Scan(column("\\x414243", "bytea")));
  EXPECT_EQ(s.Value, "ABC");
  ASSERT_TRUE(s.Scan(column("6f9619ff-8b86-d011-b42d-00cf4fc964ff", "uuid")));
  EXPECT_EQ(s.Value, "6f9619ff-8b86-d011-b42d-00cf4fc964ff");

  FieldInt64 i;
  ASSERT_TRUE(i.Scan(column("-12", "int4")));
  EXPECT_EQ(i.Value, -12);
  EXPECT_TRUE(i.Set && i.Valid);

  // A timestamp without a zone counts as UTC, and a date as its midnight, 43200 seconds before the
  // noon rows. 06:30 at -05:30 is 12:00 UTC. The year 1 BC is the year before AD 1, with no year
  // zero between them, and an int8 is taken as seconds already.
  struct TimeCase {
    const char* text;
    const char* type;
    std::int64_t want;
  } times[] = {
      {"2024-05-01 12:00:00+00", "timestamptz", 1714564800},
      {"2024-05-01 14:00:00.999999+02", "timestamptz", 1714564800},
      {"2024-05-01 06:30:00-05:30", "timestamptz", 1714564800},
      {"2024-05-01 12:00:00", "timestamp", 1714564800},
      {"2024-05-01", "date", 1714521600},
      {"1969-12-31 23:59:59.5+00", "timestamptz", -1},
      {"0001-01-01 00:00:00 BC", "timestamp", -62167219200},
      {"1714564800", "int8", 1714564800},
  };
  for (const auto& c : times) {
    FieldTime t;
    ASSERT_TRUE(t.Scan(column(c.text, c.type))) << c.text;
    EXPECT_EQ(t.Value, c.want) << c.text;
  }
}

TEST(FieldScan, RefusesOtherColumnTypesNamingThem) {
  FieldString s;
  // The column's type decides, not its text: "1" would make a fine string. Scan refusals are
  // Database errors, while FromJSON refusals are InvalidValue.
  auto st = s.Scan(column("1", "int8"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().CodeName, "Database");
  EXPECT_EQ(st.error().Msg, "unable to scan value of type int8 into string");

  FieldInt64 i;
  EXPECT_EQ(i.Scan(column("1.5", "float8")).error().Msg, "unable to scan value of type float8 into int64");
  EXPECT_TRUE(i.Set && i.Valid);
  EXPECT_EQ(i.Value, 0);

  FieldTime t;
  EXPECT_EQ(t.Scan(column("x", "text")).error().Msg, "unable to scan value of type text into int64");
  // The type is accepted here but the value has no count of seconds, so it is refused and not
  // clamped to some limit.
  auto inf = t.Scan(column("infinity", "timestamptz"));
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().CodeName, "Database");
}

}  // namespace
}  // namespace dravik::request
