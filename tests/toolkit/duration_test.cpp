#include "toolkit/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace dravik::toolkit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct DurationCase {
  const char* text;
  std::optional<nanoseconds> want;
};

TEST(ParseDurationTest, UnitsFractionsAndErrors) {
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
    EXPECT_EQ(ParseDuration(want), d) << want;
  }
}

}  // namespace
}  // namespace dravik::toolkit
