/*
 * Checks how a log entry is built and turned into text, and how the logger's settings are read.
 * NewEntry sets the level and copies its inputs; String gives the one-line form for people and
 * JSON the form with named fields. Most of the tests compare whole lines, so they start from
 * entries and error records with fixed times and hosts. The last ones cover joining arguments into
 * a message, level names and log file paths.
 */
#include "logger/entry.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/log.h"

namespace dravik::logger {
namespace {

// Procedure, host and time are overwritten with fixed values, so that the record's JSON can be
// compared as a whole.
errors::Error Record(const errors::Code& code, std::string message) {
  errors::Error e = errors::New(code, std::move(message));
  e.Proc = "test";
  e.Svr = "host";
  e.Time = 1700000000;
  return e;
}

Entry Fixed(unsigned level, std::string message) {
  Entry e;
  e.Level = level;
  e.Time = "2024-01-02T03:04:05.000600";
  e.Service = "dravik";
  e.Message = std::move(message);
  return e;
}

TEST(EntryTest, LineShowsTimeLevelServiceMessageErrorAndSortedData) {
  Entry e = Fixed(LvlInfo, "hello");
  EXPECT_EQ(e.String(), "2024-01-02T03:04:05.000600 [INFO ] dravik: hello");

  e.Error = Record(errors::ErrNotFound, "no <such> thing");
  e.Data["b"] = 2;
  e.Data["a"] = "<x>&";
  EXPECT_EQ(e.String(),
            "2024-01-02T03:04:05.000600 [INFO ] dravik: hello "
            R"({"code":"NotFound","status":404,"message":"no \u003csuch\u003e thing","procedure":"test",)"
            R"("server":"host","time":1700000000} {"a":"<x>&","b":2})");

  Entry plain = Fixed(LvlWarn, "m");
  // A plain error adds just its text, without JSON around it.
  plain.Error = PlainError{"disk full"};
  EXPECT_EQ(plain.String(), "2024-01-02T03:04:05.000600 [WARN ] dravik: m disk full");
}

TEST(EntryTest, ALineIsOneLineWhateverItsTextsHold) {
  // A caller's text with line breaks cannot start a line of its own in the message, a plain
  // error or a data field; the record's and the fields' JSON escape them already.
  Entry e = Fixed(LvlWarn, "jwt login redirect x\r\n2024-01-01T00:00:00.000000 [ERROR] forged\nend");
  e.Error = PlainError{"bad\r\nline"};
  e.Data["state"] = "a\r\nb";
  EXPECT_EQ(e.String(),
            "2024-01-02T03:04:05.000600 [WARN ] dravik: jwt login redirect x\\r\\n2024-01-01T00:00:00.000000 [ERROR] "
            "forged\\nend bad\\r\\nline {\"state\":\"a\\r\\nb\"}");
  // The record takes the other path, through JSON, and must not let a line break out either.
  e.Error = Record(errors::ErrInvalidValue, "x\ny");
  EXPECT_EQ(e.String().find('\n'), std::string::npos);
  EXPECT_EQ(e.String().find('\r'), std::string::npos);
}

TEST(EntryTest, LevelNamesArePaddedOrCutToFive) {
  // Levels outside the known range share one name, which is cut to UNKNO to keep the column five
  // wide.
  const std::pair<unsigned, std::string_view> cases[] = {
      {LvlNone, "NONE "}, {LvlFatal, "FATAL"}, {LvlError, "ERROR"}, {LvlWarn, "WARN "},
      {LvlInfo, "INFO "}, {LvlDebug, "DEBUG"}, {6, "UNKNO"},        {99, "UNKNO"}};
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(LevelName(level), name) << level;
    EXPECT_NE(Fixed(level, "x").String().find(fmt::format("[{}]", name)), std::string::npos);
  }
}

TEST(EntryTest, TimeIsUTCWithSixFractionalDigits) {
  using namespace std::chrono;
  const auto t = sys_days(year(2023) / 11 / 14) + hours(22) + minutes(13) + seconds(20) + microseconds(50);
  EXPECT_EQ(FormatEntryTime(t), "2023-11-14T22:13:20.000050");
  // Anything below a microsecond is cut off, not rounded: 50 microseconds and 999 nanoseconds
  // still show as 000050.
  EXPECT_EQ(FormatEntryTime(t + nanoseconds(999)), "2023-11-14T22:13:20.000050");
  EXPECT_EQ(FormatEntryTime(sys_days(year(2024) / 2 / 29)), "2024-02-29T00:00:00.000000");
}

TEST(EntryTest, ErrorRecordStatusChoosesBetweenErrorAndWarning) {
  const errors::Error server = Record(errors::ErrDatabase, "down");
  const errors::Error missing = Record(errors::ErrNotFound, "gone");
  const PlainError plain{"plain"};
  struct Case {
    unsigned level;
    ErrorArg err;
    unsigned shown;
  } cases[] = {
      {LvlWarn, server, LvlError},  {LvlError, missing, LvlWarn}, {LvlError, server, LvlError},
      {LvlWarn, missing, LvlWarn},  {LvlInfo, server, LvlInfo},   {LvlDebug, missing, LvlDebug},
      {LvlError, plain, LvlError},  {LvlWarn, {}, LvlWarn},
  };
  // A record moves the level only between warning and error: a missing item logged as an error
  // becomes a warning, and a database failure logged as a warning becomes an error. Info and debug
  // stay, as does any level given with a plain error or none.
  for (const Case& c : cases) {
    EXPECT_EQ(NewEntry(c.level, LogError, "s", "m", c.err, nullptr, true).Level, c.shown) << c.level;
  }
}

TEST(EntryTest, NewEntryCopiesTheRecordAndTheData) {
  errors::Error record = Record(errors::ErrDatabase, "down");
  Data data{{"k", 1}};
  Entry e = NewEntry(LvlError, LogAccess, "svc", "msg", record, &data, false);
  // The originals change after the entry is made; an entry that only pointed at them would show
  // the new values below.
  record.Msg = "changed";
  data["k"] = 2;
  EXPECT_EQ(std::get<errors::Error>(e.Error).Msg, "down");
  EXPECT_EQ(e.Data.at("k"), 1);
  EXPECT_EQ(e.Type, LogAccess);
  EXPECT_FALSE(e.Publish);
  // Ten characters of date, the T, eight of time, the dot and six digits make 26.
  EXPECT_EQ(e.Time.size(), 26u);
  EXPECT_TRUE(NewEntry(LvlInfo, LogError, "s", "m", {}, nullptr, true).Data.empty());
}

TEST(EntryTest, JSONKeepsFieldOrderLeavesOutEmptiesAndDoesNotEscapeHTML) {
  Entry e = Fixed(LvlError, "a<b");
  // Neither of these two fields may show up in the JSON compared next.
  e.Publish = true;
  e.Type = LogAccess;
  EXPECT_EQ(e.JSON().value(),
            R"({"level":2,"time":"2024-01-02T03:04:05.000600","service":"dravik","message":"a<b"})");

  e.Error = Record(errors::ErrLog, "x");
  e.Data["z"] = true;
  e.Data["trace_id"] = "t1";
  EXPECT_EQ(e.JSON().value(),
            R"({"level":2,"time":"2024-01-02T03:04:05.000600","service":"dravik","message":"a<b",)"
            R"("error":{"code":"Log","status":500,"message":"x","procedure":"test","server":"host",)"
            R"("time":1700000000},"data":{"trace_id":"t1","z":true}})");

  Entry other;
  // A plain error leaves only an empty object, its text is not carried over. The unset level,
  // time, service and message are left out.
  other.Error = PlainError{"not a record"};
  EXPECT_EQ(other.JSON().value(), R"({"error":{}})");
}

TEST(SprintTest, BlankOnlyBetweenTwoNeighboursThatAreNotTexts) {
  const std::string s = "str";
  const char* nothing = nullptr;
  // Only 5 and 6 are neighbours that are both not texts, so the one blank goes between them.
  EXPECT_EQ(Sprint("id", 5, 6, "x"), "id5 6x");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2.5, true), "1 2.5 true");
  EXPECT_EQ(Sprint(s, 7u, std::string_view("v"), -3), "str7v-3");
  // A null pointer to characters adds nothing and still counts as a text, so no blank comes before
  // the 1.
  EXPECT_EQ(Sprint(nothing, 1), "1");
  EXPECT_EQ(Sprint(), "");
  errors::Error e;
  e.Msg = "m";
  EXPECT_EQ(Sprint("failed: ", e), R"(failed: {"message":"m"})");
}

TEST(SettingsTest, LevelNamesAreTheExactWordsInAnyCase) {
  const std::pair<std::string_view, unsigned> cases[] = {
      {"none", 0},    {"fatal", 1}, {"error", 2}, {"warn", 3}, {"info", 4}, {"debug", 5},
      {"DEBUG", 5},   {"Warn", 3},  {"warning", 4}, {"", 4},   {" warn", 4}, {"trace", 4}};
  // Unknown words fall back to info, level 4. Blanks are not trimmed here, so " warn" is unknown
  // as well.
  for (const auto& [name, level] : cases) EXPECT_EQ(ParseLevel(name), level) << name;
}

TEST(SettingsTest, TypedPathInsertsTheTypeBeforeTheLastDotOfTheWholePath) {
  struct Case {
    std::string_view path;
    unsigned type;
    std::string_view want;
  } cases[] = {
      {"/var/log/qorvanta/dravik.log", LogError, "/var/log/qorvanta/dravik_error.log"},
      {"/var/log/qorvanta/dravik.log", LogAccess, "/var/log/qorvanta/dravik_access.log"},
      {"/var/log/qorvanta/dravik.log", 7, "/var/log/qorvanta/dravik_.log"},
      {"/var/log.d/dravik", LogError, "/var/log_error.d/dravik"},
      {"/var/log/dravik", LogAccess, "/var/log/dravik"},
      {"a.b.c", LogError, "a.b_error.c"},
  };
  // The last dot is looked for across slashes, so a dot in a directory name is used when the file
  // name has none. Without a dot the path stays as it is, and an unknown type such as 7 adds the
  // underscore alone.
  for (const Case& c : cases) EXPECT_EQ(TypedPath(c.path, c.type), c.want) << c.path;
}

}  // namespace
}  // namespace dravik::logger
