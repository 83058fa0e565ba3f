/*
 * Checks the reading and printing of nanosecond durations, and the conversions that must keep
 * coarser or floating time units inside a signed 64-bit nanosecond count. The tests are tables: a
 * row pairs an input with the expected result, and an empty optional stands for a refusal.
 * Printing and parsing are tied together, because text made by FormatDuration is compared and then
 * read again by ParseDuration. The checked conversions come in two forms that share their rows,
 * one refusing a value outside the range and one holding it to the nearer bound.
 */
#include "toolkit/duration.h"

#include <cmath>

#include <gtest/gtest.h>

#include <limits>

#include "toolkit/checked_time.h"

namespace dravik::toolkit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The expected value is optional so that a refused text and a duration of zero stay distinct.
struct DurationCase {
  const char* text;
  std::optional<nanoseconds> want;
};

// A unit is required except for zero: "0" is accepted while "30" is refused. Terms add up, so
// 1h2m3.5s is 3600 + 120 + 3.5 seconds, and a leading sign covers the whole sum. One side of the
// decimal point may be empty but not both, and digits finer than a nanosecond are dropped, which
// makes 1.0000000001s exactly 1s.
TEST(ParseDurationTest, UnitsFractionsAndErrors) {
  // The micro sign has two code points, U+00B5 and U+03BC, and both must read as microseconds. The
  // largest count is 2^63 - 1 ns, or 2562047h47m16.854775807s; the negative side reaches one
  // nanosecond further, so the same text ending in 808 is valid only with a minus sign.
  const DurationCase cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"30s", 30s},
      {"100ms", 100ms},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"-1.5h", -90min},
      {"+2m", 2min},
      {"300us", 300us},
      {"300\xC2\xB5s", 300us},
      {"300\xCE\xBCs", 300us},
      {"7ns", 7ns},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.0000000001s", 1s},
      {"2562047h47m16.854775807s", nanoseconds{std::numeric_limits<std::int64_t>::max()}},
      {"-2562047h47m16.854775808s", nanoseconds{std::numeric_limits<std::int64_t>::min()}},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9999999999h", std::nullopt},
      {"", std::nullopt},
      {"30", std::nullopt},
      {"30 s", std::nullopt},
      {"5 minutes", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1x", std::nullopt},
      {"1m5", std::nullopt},
      {"1hms", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

// Here a number without a unit counts nanoseconds and loses its fraction, so "1.9" gives 1ns,
// whereas ParseDuration refuses "30". Text with a unit reads as usual, and an exponent is refused.
TEST(ParseDurationTest, SettingFormTakesPlainNumbersAsNanoseconds) {
  const DurationCase cases[] = {
      {"30", 30ns},
      {"-5", -5ns},
      {"1.9", 1ns},
      {"30s", 30s},
      {"30 s", std::nullopt},
      {"5 minutes", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSettingDuration(c.text), c.want) << c.text;
}

TEST(FormatDurationTest, PrintsTheShortForm) {
  // Below one second the unit follows the size and carries a fraction: 1500ns prints as 1.5µs.
  // From one second on, minutes and hours go in front of the seconds, and smaller units stay even
  // at zero, so 90min prints as 1h30m0s.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {7ns, "7ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {30s, "30s"},
      {90min, "1h30m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {nanoseconds{std::numeric_limits<std::int64_t>::min()}, "-2562047h47m16.854775808s"},
      {nanoseconds{std::numeric_limits<std::int64_t>::max()}, "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want);
    // The round trip must be exact even for the minimum, whose magnitude of 2^63 does not fit a
    // positive 64-bit count, so neither direction can rely on simply negating it.
    EXPECT_EQ(ParseDuration(want), d) << want;
  }
}

// Counts of seconds, milliseconds and floating seconds as nanoseconds: in range exact (truncated
// toward zero for fractions), one step beyond either end refused, or held to the bound.
TEST(CheckedTimeTest, ConversionsAtAndBeyondTheBounds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const nanoseconds top{kMax}, bottom{kMin};
  // The results of both conversions are stored next to their expectations, since they are computed
  // while the table is built.
  struct Case {
    const char* name;
    std::optional<nanoseconds> checked;
    nanoseconds clamped;
    std::optional<nanoseconds> want;
    nanoseconds wantClamped;
  };
  // The lambda is generic because the rows use different duration types while the table needs one
  // row type. It runs both conversions on d at once and keeps just the nanosecond results.
  auto row = [](const char* name, auto d, std::optional<nanoseconds> want, nanoseconds wantClamped) {
    return Case{name, ToNanoseconds(d), ToNanosecondsClamped(d), want, wantClamped};
  };
  // kMax / 1'000'000'000 is 9223372036, the last whole second that fits, with 854775807 ns to
  // spare; one more second is out of range. Integer division rounds toward zero, so kMin gives
  // -9223372036 in the same way. The unsigned row would become -1 if its count were cast to a
  // signed type before the range check. Not a number has no nearer bound, so its clamped form is
  // zero.
  const Case cases[] = {
      row("zero", 0s, 0ns, 0ns),
      row("an hour back", -1h, -1h, -1h),
      row("last whole second", std::chrono::seconds(kMax / 1'000'000'000), 9223372036s, 9223372036s),
      row("first second past", std::chrono::seconds(kMax / 1'000'000'000 + 1), std::nullopt, top),
      row("first whole second", std::chrono::seconds(kMin / 1'000'000'000), -9223372036s, -9223372036s),
      row("first second before", std::chrono::seconds(kMin / 1'000'000'000 - 1), std::nullopt, bottom),
      row("year 2286", std::chrono::seconds(9999999999), std::nullopt, top),
      row("last millisecond", std::chrono::milliseconds(kMax / 1'000'000), 9223372036854ms, 9223372036854ms),
      row("millisecond past", std::chrono::milliseconds(kMax / 1'000'000 + 1), std::nullopt, top),
      row("largest count", std::chrono::seconds(kMax), std::nullopt, top),
      row("smallest count", std::chrono::seconds(kMin), std::nullopt, bottom),
      row("largest nanoseconds", top, top, top),
      row("smallest nanoseconds", bottom, bottom, bottom),
      row("unsigned count", std::chrono::duration<std::uint64_t>(~std::uint64_t{0}), std::nullopt, top),
      row("fraction", std::chrono::duration<double>(1.25), 1250ms, 1250ms),
      row("negative fraction", std::chrono::duration<double>(-0.0000000015), -1ns, -1ns),
      row("a millisecond past, as seconds", std::chrono::duration<double>(9223372036.855), std::nullopt, top),
      row("last millisecond, as a double", std::chrono::duration<double, std::milli>(9223372036854.0), 9223372036854ms,
          9223372036854ms),
      row("a millisecond before, as seconds", std::chrono::duration<double>(-9223372036.855), std::nullopt, bottom),
      row("far future", std::chrono::duration<double>(9999999999.25), std::nullopt, top),
      row("far past", std::chrono::duration<double>(-1e300), std::nullopt, bottom),
      row("infinity", std::chrono::duration<double>(HUGE_VAL), std::nullopt, top),
      row("not a number", std::chrono::duration<double>(std::nan("")), std::nullopt, 0ns),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.checked, c.want) << c.name;
    EXPECT_EQ(c.clamped, c.wantClamped) << c.name;
  }
}

// The range rule applies to the sum of seconds and milliseconds, not to either part: 12 s and -1
// ms make 11999 ms, and 9223372036 s still leaves room for 854 ms.
TEST(CheckedTimeTest, TimesOfSecondsAndMillisecondsAndSums) {
  const NanoTime top = NanoTime::max(), bottom = NanoTime::min();
  EXPECT_EQ(UnixTime(1700000000, 250), NanoTime(1700000000250ms));
  EXPECT_EQ(UnixTime(12, -1), NanoTime(11999ms));
  EXPECT_EQ(UnixTime(9223372036, 854), NanoTime(9223372036854ms));
  EXPECT_EQ(UnixTime(9223372036, 855), std::nullopt);  // one millisecond past the top
  EXPECT_EQ(UnixTime(-9223372036, -854), NanoTime(-9223372036854ms));
  EXPECT_EQ(UnixTime(-9223372036, -855), std::nullopt);
  EXPECT_EQ(UnixTime(9999999999), std::nullopt);
  EXPECT_EQ(UnixTime(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()), std::nullopt);
  // The largest milliseconds count is worth about 9.2e15 seconds, far too little to bring the
  // smallest seconds count back into range.
  EXPECT_EQ(UnixTime(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()), std::nullopt);
  // Seconds far out are brought back by milliseconds that were refused on their own.
  EXPECT_EQ(UnixTime(9223372037, -1000), NanoTime(9223372036s));

  EXPECT_EQ(ToNanoTime(std::chrono::sys_seconds(9999999999s)), std::nullopt);
  EXPECT_EQ(ToNanoTimeClamped(std::chrono::sys_seconds(9999999999s)), top);
  EXPECT_EQ(ToNanoTimeClamped(std::chrono::sys_seconds(-9999999999s)), bottom);
  // 106751 days are 9223286400 seconds, the last whole day below the limit of 9223372036; one day
  // more would pass it.
  EXPECT_EQ(ToNanoTime(std::chrono::sys_days(std::chrono::days(106751))), NanoTime(std::chrono::days(106751)));

  // These two sums miss the range by one second. Plain signed addition would overflow here, which
  // is undefined in C++, so the check has to come before the addition.
  EXPECT_EQ(AddNanoseconds(NanoTime(1s), nanoseconds(std::numeric_limits<std::int64_t>::max())), std::nullopt);
  EXPECT_EQ(AddNanoseconds(NanoTime(-1s), nanoseconds(std::numeric_limits<std::int64_t>::min())), std::nullopt);
  EXPECT_EQ(AddNanoseconds(top, -1ns), top - 1ns);
  EXPECT_EQ(AddNanoseconds(bottom, 1ns), bottom + 1ns);
}

// Seconds round down, not toward zero, which keeps the milliseconds between 0 and 999 before the
// epoch as well: -1500 ms becomes -2 s plus 500 ms, and -1 ns becomes -1 s plus 999 ms.
TEST(CheckedTimeTest, SplitSecondsFloorsEveryTimeOfTheRange) {
  // The minimum is -9223372036.854775808 s. It floors to -9223372037 s and leaves 145.224192 ms,
  // of which 145 are kept.
  const std::pair<NanoTime, SecondsAndMillis> cases[] = {
      {NanoTime(12s + 250ms + 999us), {12, 250}},
      {NanoTime(-1ns), {-1, 999}},
      {NanoTime(-1500ms), {-2, 500}},
      {NanoTime::max(), {9223372036, 854}},
      {NanoTime::min(), {-9223372037, 145}},  // a second nanoseconds cannot hold
  };
  for (const auto& [t, want] : cases) {
    const auto got = SplitSeconds(t);
    EXPECT_EQ(got.seconds, want.seconds) << t.time_since_epoch().count();
    EXPECT_EQ(got.millis, want.millis) << t.time_since_epoch().count();
  }
}

}  // namespace
}  // namespace dravik::toolkit
