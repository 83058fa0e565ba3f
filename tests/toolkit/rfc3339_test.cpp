/*
 * Checks reading and writing of RFC 3339 timestamps. Parsing yields an instant in UTC together
 * with the offset that was written, and formatting takes both to restore the local form. Much of
 * the care goes into the ends of the nanosecond clock, where an instant that cannot be counted has
 * to be refused.
 */
#include "toolkit/rfc3339.h"

#include <gtest/gtest.h>

namespace dravik::toolkit {
namespace {

using namespace std::chrono;

TEST(RFC3339Test, ParsesZonesAndFractions) {
  // The three texts below name the same second: 17:04:05 at +02:00 and 08:34:05 at -06:30 are both
  // 15:04:05 UTC.
  auto base = sys_days{2006y / January / 2} + 15h + 4min + 5s;
  auto z = ParseRFC3339("2006-01-02T15:04:05Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->time, base);
  EXPECT_EQ(z->offset, 0min);

  auto plus = ParseRFC3339("2006-01-02t17:04:05.5+02:00");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->time, base + 500ms);
  EXPECT_EQ(plus->offset, 120min);

  auto minus = ParseRFC3339("2006-01-02T08:34:05.123456789123-06:30");
  ASSERT_TRUE(minus);
  // Twelve fraction digits are accepted and cut to nine; the offset is -(6 * 60 + 30) = -390
  // minutes.
  EXPECT_EQ(minus->time, base + 123456789ns);
  EXPECT_EQ(minus->offset, -390min);
}

TEST(RFC3339Test, RefusesMalformedTexts) {
  for (const char* bad : {"", "2006-01-02", "2006-01-02T15:04:05", "2006-01-02 15:04:05Z", "2006-13-02T15:04:05Z",
                          "2006-02-30T15:04:05Z", "2006-01-02T24:00:00Z", "2006-01-02T15:60:00Z",
                          "2006-01-02T15:04:60Z", "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05+0200",
                          "2006-01-02T15:04:05+24:00", "2006-01-02T15:04:05Zx", "20O6-01-02T15:04:05Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // 2004 is a leap year, so this day passes the same month-length check that turns away 30
  // February above.
  EXPECT_TRUE(ParseRFC3339("2004-02-29T00:00:00Z"));
}

TEST(RFC3339Test, RefusesInstantsTheClockCannotCount) {
  // The last row looks in range as written, but at -01:00 it means midnight UTC on 12 April, past
  // the end. The range check must therefore come after the offset is applied.
  for (const char* far : {"0001-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z",
                          "9999-12-31T23:59:59.999999999-23:59", "2262-04-11T23:00:00-01:00"}) {
    EXPECT_FALSE(ParseRFC3339(far)) << far;
  }
  auto first = ParseRFC3339("1677-09-21T00:12:45Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(FormatRFC3339(first->time), "1677-09-21T00:12:45Z");
  auto last = ParseRFC3339("2262-04-11T23:47:15.999999999Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(FormatRFC3339Nano(last->time), "2262-04-11T23:47:15.999999999Z");
  // The formatter reaches the clock's ends too, whose day is no longer countable in nanoseconds.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint::min()), "1677-09-21T00:12:43.145224192Z");
  // The offset moves 23:47:16 to 01:17:16 on the next day. Adding 90 minutes to the largest time
  // point itself would overflow its count.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint::max(), 90min), "2262-04-12T01:17:16.854775807+01:30");
}

TEST(RFC3339Test, FormatsAndReadsBack) {
  TimePoint t = sys_days{2021y / March / 4} + 5h + 6min + 7s + 120ms;
  EXPECT_EQ(FormatRFC3339(t), "2021-03-04T05:06:07Z");
  // Trailing zeros of the fraction are dropped, and a whole second prints no decimal point.
  EXPECT_EQ(FormatRFC3339Nano(t), "2021-03-04T05:06:07.12Z");
  EXPECT_EQ(FormatRFC3339Nano(sys_days{2021y / March / 4}), "2021-03-04T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(t, -90min), "2021-03-04T03:36:07-01:30");
  auto back = ParseRFC3339(FormatRFC3339Nano(t, 330min));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time, t);
  EXPECT_EQ(back->offset, 330min);
  // This instant lies half a second before the epoch. Rounding toward zero would print
  // 1970-01-01T00:00:00Z, so the seconds must round down.
  EXPECT_EQ(FormatRFC3339(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace dravik::toolkit
