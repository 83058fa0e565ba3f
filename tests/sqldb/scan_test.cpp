// Reading columns into C++ values, the array text form both ways, and the handle's small text
// rules (which statements only read, the names shown in spans, timestamps as arguments).
#include <gtest/gtest.h>

#include "sqldb/detail/dsn_names.h"
#include "sqldb/detail/failures.h"
#include "sqldb/sql_conn.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {
namespace {

SQLColumnValue col(std::string_view text, std::string_view type) { return {text, type}; }
SQLColumnValue null(std::string_view type) { return {std::nullopt, type}; }

TEST(ArrayText, ElementsOfTheServersOutput) {
  struct Case {
    std::string text;
    std::vector<std::optional<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {"{1,2,3}", {"1", "2", "3"}},
      {"{NULL,null,\"NULL\"}", {std::nullopt, std::nullopt, "NULL"}},
      {R"({"a b","x,y","{}","q\"uote","back\\slash",""})", {"a b", "x,y", "{}", "q\"uote", "back\\slash", ""}},
      {"{plain,\"ünï\"}", {"plain", "ünï"}},
      {"[0:1]={7,8}", {"7", "8"}},
  };
  for (const auto& c : cases) {
    auto got = ArrayElements(col(c.text, "_text"));
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    std::vector<std::optional<std::string>> scanned = {"left over"};
    ASSERT_TRUE(ScanColumn(col(c.text, "_text"), scanned)) << c.text;
    EXPECT_EQ(scanned, c.want) << c.text;
  }
}

TEST(ArrayText, MalformedOrUnsupportedIsRefused) {
  for (std::string_view text : {"", "{", "{1,2", "{1,}", "{\"open}", "1,2", "{1}x", "{{1,2},{3,4}}"}) {
    auto got = ArrayElements(col(text, "_int8"));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(errors::ErrDatabase)) << text;
  }
  EXPECT_FALSE(ArrayElements(col("{1}", "int8")).has_value()) << "not an array column";
  EXPECT_FALSE(ArrayElements(null("_int8")).has_value());
}

TEST(ArrayText, ParamTextReadsBackAsTheSameElements) {
  TextArray values = {"", "a,b", "{x}", "q\"t", "b\\s", "NULL", " blank ", "ünï"};
  auto text = ParamText(values);
  ASSERT_TRUE(text);
  auto back = ArrayElements(col(*text, "_text"));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*back)[i], values[i]);
}

TEST(ScanColumn, ConvertsMatchingTypes) {
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double d = 0;
  bool b = false;
  std::string s;
  ASSERT_TRUE(ScanColumn(col("-42", "int4"), i32));
  ASSERT_TRUE(ScanColumn(col("9007199254740993", "int8"), i64));
  ASSERT_TRUE(ScanColumn(col("2.5", "numeric"), d));
  ASSERT_TRUE(ScanColumn(col("t", "bool"), b));
  ASSERT_TRUE(ScanColumn(col("héllo", "varchar"), s));
  EXPECT_EQ(i32, -42);
  EXPECT_EQ(i64, 9007199254740993);
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "héllo");

  ASSERT_TRUE(ScanColumn(col("-Infinity", "float8"), d));
  EXPECT_TRUE(std::isinf(d) && d < 0);
  ASSERT_TRUE(ScanColumn(col("\\x414200", "bytea"), s));
  EXPECT_EQ(s, std::string("AB\0", 3));

  std::optional<std::int64_t> maybe = 5;
  ASSERT_TRUE(ScanColumn(null("int8"), maybe));
  EXPECT_FALSE(maybe);
  std::vector<std::optional<std::int64_t>> withNulls;
  ASSERT_TRUE(ScanColumn(col("{1,NULL,3}", "_int8"), withNulls));
  EXPECT_EQ(withNulls, (std::vector<std::optional<std::int64_t>>{1, std::nullopt, 3}));
  std::vector<bool> flags;
  ASSERT_TRUE(ScanColumn(col("{t,f}", "_bool"), flags));
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));

  request::FieldTime when;
  ASSERT_TRUE(ScanColumn(col("2024-05-01 12:00:00.5+00", "timestamptz"), when));
  EXPECT_TRUE(when.Valid);
  EXPECT_EQ(when.Value, 1714564800);
  request::FieldString none;
  ASSERT_TRUE(ScanColumn(null("text"), none));
  EXPECT_TRUE(none.Set);
  EXPECT_FALSE(none.Valid);
}

TEST(ScanColumn, MismatchesAreDatabaseErrorsNamingBothTypes) {
  std::int64_t i64 = 7;
  std::int32_t i32 = 0;
  std::int16_t i16 = 0;
  bool b = false;
  std::string s;
  std::vector<std::string> list;
  std::vector<std::int64_t> numbers;
  struct Case {
    errors::Status got;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {ScanColumn(null("int8"), i64), "converting NULL to int64 is unsupported"},
      {ScanColumn(col("abc", "text"), i64), "unable to scan value of type text into int64"},
      {ScanColumn(col("1.5", "float8"), i64), "unable to scan value of type float8 into int64"},
      {ScanColumn(col("3000000000", "int8"), i32), "out of the range of int32"},
      {ScanColumn(col("70000", "int4"), i16), "out of the range of int16"},
      {ScanColumn(col("1", "int4"), b), "unable to scan value of type int4 into bool"},
      {ScanColumn(col("1", "int4"), s), "unable to scan value of type int4 into string"},
      {ScanColumn(null("text"), s), "converting NULL to string is unsupported"},
      {ScanColumn(col("abc", "text"), list), "unable to scan value of type text into array"},
      {ScanColumn(col("{1,NULL}", "_int8"), numbers), "converting NULL to int64 is unsupported"},
      {ScanColumn(col("{NULL,2", "_int8"), numbers), "malformed array value"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    EXPECT_TRUE(c.got.error().Is(errors::ErrDatabase)) << c.want;
    EXPECT_TRUE(errors::ErrorHas(&c.got.error(), c.want)) << c.got.error().Text();
  }
  EXPECT_EQ(i64, 7) << "a failed scan leaves the destination alone";
}

TEST(ReadStatements, OnlyPlainReadsRunAgain) {
  struct Case {
    std::string_view sql;
    bool read;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", true},
      {"  select * from t where id = $1", true},
      {"-- note\n/* c */ (SELECT a FROM t) UNION (SELECT b FROM u)", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"VALUES (1)", true},
      {"SHOW TimeZone", true},
      {"SELECT 'insert into t' AS text", true},
      {"SELECT $$ delete $$", true},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", false},
      {"SELECT * INTO copy FROM t", false},
      {"SELECT nextval('s')", false},
      {"SELECT * FROM t FOR UPDATE", false},
      {"INSERT INTO t VALUES ($1)", false},
      {"UPDATE t SET a = 1", false},
      {"DELETE FROM t", false},
      {"BEGIN", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReadStatement(c.sql), c.read) << c.sql;
}

TEST(ConnectionNames, UserAndDatabaseOfTheConnectionString) {
  struct Case {
    std::string_view conninfo;
    std::string_view user;
    std::string_view database;
  };
  const std::vector<Case> cases = {
      {"postgres://zed:s3cret@db1:5432/acct?sslmode=disable", "zed", "acct"},
      {"postgres://db1:5432/acct", "zuvavodid", "acct"},
      {"postgres://web@db1:5432", "web", "qorvanta"},
      {"postgres://web@db1:5432/?x=a/b", "web", ""},
      {"postgres://web@db1:5432?options=a/b", "web", "qorvanta"},
      {"host=db1 user=x", "zuvavodid", "qorvanta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::DSNUser(c.conninfo), c.user) << c.conninfo;
    EXPECT_EQ(detail::DSNDatabase(c.conninfo), c.database) << c.conninfo;
  }
}

TEST(Arguments, StoreFormsBecomeParams) {
  using namespace std::chrono;
  EXPECT_EQ(ToParam(std::optional<int>()), Param(Null{}));
  EXPECT_EQ(ToParam(std::optional<int>(3)), Param(std::int64_t{3}));
  EXPECT_EQ(ToParam(std::vector<int>{1, 2}), Param(Int64Array{1, 2}));
  EXPECT_EQ(ToParam("x"), Param(std::string("x")));
  request::FieldString absent;
  EXPECT_EQ(ToParam(absent), Param(Null{}));
  request::FieldTime when{.Set = true, .Valid = true, .Value = 1714564800};
  EXPECT_EQ(ToParam(when), Param(std::string("2024-05-01 12:00:00+00")));
  EXPECT_EQ(TimestampText(system_clock::time_point(microseconds(1714564800500000))), "2024-05-01 12:00:00.5+00");
  EXPECT_EQ(TimestampText(system_clock::time_point(seconds(-1))), "1969-12-31 23:59:59+00");
}

TEST(Failures, KindsAreFoundInsideWrapping) {
  auto noRows = detail::failure(detail::Failure::NoRows, "no rows in result set");
  auto wrapped = errors::Wrap(noRows, errors::ErrNotFound, "unable to find check");
  EXPECT_TRUE(IsNoRows(wrapped));
  EXPECT_FALSE(IsNetworkError(wrapped));
  EXPECT_FALSE(IsNoRows(errors::New(errors::ErrDatabase, "no rows in result set")));
}

}  // namespace
}  // namespace dravik::sqldb
