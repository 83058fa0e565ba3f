// The text checks the account store relies on: UUIDs, e-mail addresses, URLs, time-zone names and
// the local times the writes compute.
#include <gtest/gtest.h>

#include "account/db/detail/checks.h"
#include "account/db/detail/local_time.h"
#include "toolkit/email_address.h"
#include "toolkit/uuid.h"

namespace dravik {
namespace {

TEST(UUIDText, Forms) {
  const std::string canonical = "0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10";
  const char* accepted[] = {
      "0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10", "0B9F3C52-8D7E-4B61-9D3A-2C8A4F1E7B10",
      "{0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10}", "urn:uuid:0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10",
      "URN:UUID:0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10", "0b9f3c528d7e4b619d3a2c8a4f1e7b10",
  };
  for (const char* text : accepted) {
    auto parsed = toolkit::ParseUUID(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(toolkit::FormatUUID(*parsed), canonical) << text;
  }
  const char* refused[] = {"", "0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b1", "0b9f3c52x8d7e-4b61-9d3a-2c8a4f1e7b10",
                           "0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b1g", "[0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10]",
                           "urn:uuix:0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10"};
  for (const char* text : refused) {
    auto parsed = toolkit::ParseUUID(text);
    ASSERT_FALSE(parsed) << text;
    // The message may be logged, so it never repeats the text.
    if (std::string_view(text).size() > 4) {
      EXPECT_EQ(parsed.error().message.find(text), std::string::npos);
    }
  }
}

TEST(EmailAddressText, SingleAddresses) {
  struct Case {
    const char* text;
    const char* address;  // null: refused
    const char* name;
  };
  const Case cases[] = {
      {"jo@example.com", "jo@example.com", ""},
      {"  jo.doe+tag@mail.example.com ", "jo.doe+tag@mail.example.com", ""},
      {"Jo Doe <jo@example.com>", "jo@example.com", "Jo Doe"},
      {"\"Doe, Jo\" <jo@example.com>", "jo@example.com", "Doe, Jo"},
      {"<jo@example.com>", "jo@example.com", ""},
      {"\"odd local\"@example.com", "\"odd local\"@example.com", ""},
      {"jo@[192.0.2.1]", "jo@[192.0.2.1]", ""},
      {"", nullptr, ""},
      {"jo", nullptr, ""},
      {"jo@", nullptr, ""},
      {"@example.com", nullptr, ""},
      {"jo..doe@example.com", nullptr, ""},
      {"jo@example.com, al@example.com", nullptr, ""},
      {"Jo <jo@example.com", nullptr, ""},
      {"a@b@c", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto parsed = toolkit::ParseEmailAddress(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->Address, c.address) << c.text;
    EXPECT_EQ(parsed->Name, c.name) << c.text;
  }
}

TEST(URLText, LenientParse) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"acme", true},
      {"https://example.com/a%20b?q=1#frag", true},
      {"http://user:pa%20ss@host:8080/x", true},
      {"http://[::1]:80/", true},
      {"/relative/path", true},
      {"a b", true},
      {"100%", false},
      {"%zz", false},
      {"a\tb", false},
      {"x\x7f", false},
      {":nothing", false},
      {"1:2", false},
      {"http://host:12ab/", false},
      {"http://[::1/", false},
      {"http://ho st/", false},
      {"http://x/#%g1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::db::detail::ParsesAsURL(c.text), c.ok) << c.text;
}

TEST(TimeZoneNames, LoadedDatabaseOnly) {
  EXPECT_TRUE(account::db::detail::KnownTimeZone("Europe/Berlin"));
  EXPECT_TRUE(account::db::detail::KnownTimeZone("UTC"));
  EXPECT_TRUE(account::db::detail::KnownTimeZone("Etc/UTC"));
  EXPECT_TRUE(account::db::detail::KnownTimeZone("Local"));
  EXPECT_FALSE(account::db::detail::KnownTimeZone(""));
  EXPECT_FALSE(account::db::detail::KnownTimeZone("Nowhere/Town"));
  EXPECT_FALSE(account::db::detail::KnownTimeZone("/etc/passwd"));
  EXPECT_FALSE(account::db::detail::KnownTimeZone("../zoneinfo/UTC"));
}

std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(LocalTimes, NowAndAMonthLater) {
  struct Case {
    std::chrono::system_clock::time_point now;
    const char* zone;
    const char* nowText;
    const char* laterText;
  };
  const Case cases[] = {
      {at(2023, 1, 31, 12, 0, 0), "UTC", "2023-01-31 12:00:00+00", "2023-03-03 12:00:00+00"},
      {at(2024, 1, 31, 12, 0, 0), "UTC", "2024-01-31 12:00:00+00", "2024-03-02 12:00:00+00"},
      {at(2024, 5, 15, 8, 30, 9), "Europe/Berlin", "2024-05-15 10:30:09+02", "2024-06-15 10:30:09+02"},
      {at(2024, 3, 15, 8, 0, 0), "Europe/Berlin", "2024-03-15 09:00:00+01", "2024-04-15 09:00:00+02"},
      {at(2024, 12, 31, 20, 0, 0), "Asia/Kolkata", "2025-01-01 01:30:00+05:30", "2025-02-01 01:30:00+05:30"},
      {at(2024, 6, 1, 0, 0, 0), "America/St_Johns", "2024-05-31 21:30:00-02:30", "2024-07-01 21:30:00-02:30"},
  };
  for (const auto& c : cases) {
    auto [nowText, laterText] = account::db::detail::NowAndMonthLater(c.now, c.zone);
    EXPECT_EQ(nowText, c.nowText) << c.zone;
    EXPECT_EQ(laterText, c.laterText) << c.zone;
  }
}

}  // namespace
}  // namespace dravik
