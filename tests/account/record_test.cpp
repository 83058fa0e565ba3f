// The account record without a database: its rules, its creation defaults and its cache form.
#include <gtest/gtest.h>

#include "account/db/account.h"
#include "account/db/account_db.h"
#include "account/db/auth_token.h"

namespace dravik::account::db {
namespace {

// Checks the account record as a plain value: what Validate refuses and in which words, what
// ValidateCreate fills in, and the JSON text that EncodeAccount writes and DecodeAccount reads
// back. valid() gives a record that passes; the table test changes a fresh copy of it in one field
// per case, so a message can only come from that change. The cache tests go from record to text
// and back to record and then compare both ends. The rest pins what NewAccountDB gives without an
// SQL handle and how an account-token flag is read.
Account valid() {
  Account a;
  a.AccountID = 5;
  a.AccountName = "Acme";
  a.AccountURL = "acme";
  a.AccountUUID = "0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10";
  return a;
}

// change is a plain function pointer, so the lambdas in the table cannot capture anything.
struct Case {
  const char* name;
  void (*change)(Account&);
  const char* message;  // empty: passes
};

// The table puts edge values side by side: a name of 500 bytes passes and 501 does not, and
// cluster ID -1 passes while 0 and -2 are refused. An empty URL and an empty dashboard UUID pass
// as well. A refused value is repeated in the message exactly as given, blanks and control bytes
// included, except for texts that are too long, where only the limit is named.
TEST(AccountValidate, RulesInOrder) {
  const Case cases[] = {
      {"valid", [](Account&) {}, ""},
      {"negative id", [](Account& a) { a.AccountID = -1; }, "invalid account account_id: -1"},
      {"status case", [](Account& a) { a.Status = "Active"; }, "invalid account status: Active"},
      {"status canceled", [](Account& a) { a.Status = "canceled"; }, ""},
      {"name 500 bytes", [](Account& a) { a.AccountName = std::string(500, 'n'); }, ""},
      {"name 501 bytes", [](Account& a) { a.AccountName = std::string(501, 'n'); },
       "invalid account account_name: maximum length for this value is 500 characters"},
      {"name 600 bytes in 200 characters",
       [](Account& a) {
         std::string name;
         // The euro sign takes three bytes in UTF-8, so 200 of them make 600 bytes. The name is
         // refused because the limit of 500 counts bytes, although the message speaks of
         // characters; counted in characters it would pass.
         for (int i = 0; i < 200; ++i) name += "\xe2\x82\xac";
         a.AccountName = name;
       },
       "invalid account account_name: maximum length for this value is 500 characters"},
      {"blank zone", [](Account& a) { a.AccountTimezone = "   "; }, "invalid account timezone:    "},
      {"unknown zone", [](Account& a) { a.AccountTimezone = "Mars/Olympus"; }, "invalid account timezone: Mars/Olympus"},
      {"path as zone", [](Account& a) { a.AccountTimezone = "../../../etc/passwd"; },
       "invalid account timezone: ../../../etc/passwd"},
      {"known zone", [](Account& a) { a.AccountTimezone = "Asia/Kolkata"; }, ""},
      {"UTC", [](Account& a) { a.AccountTimezone = "UTC"; }, ""},
      {"owner 0", [](Account& a) { a.AccountOwner = 0; }, "invalid account owner: 0"},
      {"owner email", [](Account& a) { a.AccountOwnerEmail = "nobody"; }, "invalid account owner email: nobody"},
      {"owner email named", [](Account& a) { a.AccountOwnerEmail = "Jo Doe <jo@example.com>"; }, ""},
      {"technical contact", [](Account& a) { a.TechnicalContact = -3; }, "invalid account technical contact: -3"},
      {"billing contact", [](Account& a) { a.BillingContact = 0; }, "invalid account billing contact: 0"},
      {"administrative contact", [](Account& a) { a.AdministrativeContact = 0; },
       "invalid account administrative contact: 0"},
      {"bad URL escape", [](Account& a) { a.AccountURL = "acme%zz"; }, "invalid account URL: acme%zz"},
      {"URL control", [](Account& a) { a.AccountURL = "ac\x01me"; }, "invalid account URL: ac\x01me"},
      {"empty URL", [](Account& a) { a.AccountURL = ""; }, ""},
      {"city too long", [](Account& a) { a.City = std::string(501, 'c'); },
       "invalid account city: maximum length for this value is 500 characters"},
      {"description too long", [](Account& a) { a.Description = std::string(501, 'd'); },
       "invalid account description: maximum length for this value is 500 characters"},
      {"cc email", [](Account& a) { a.CCEmail = "a@b@c"; }, "invalid account cc email: a@b@c"},
      {"uuid", [](Account& a) { a.AccountUUID = "not-a-uuid"; }, "invalid account UUID: not-a-uuid"},
      {"uuid braced", [](Account& a) { a.AccountUUID = "{0B9F3C52-8D7E-4B61-9D3A-2C8A4F1E7B10}"; }, ""},
      {"cluster -1", [](Account& a) { a.TolvarClusterID = -1; }, ""},
      {"cluster 0", [](Account& a) { a.TolvarClusterID = 0; }, "invalid account tolvar cluster ID: 0"},
      {"cluster -2", [](Account& a) { a.TolvarClusterID = -2; }, "invalid account tolvar cluster ID: -2"},
      {"metric limit", [](Account& a) { a.MetricLimit = -1; }, "invalid account metric limit: -1"},
      {"metrics used", [](Account& a) { a.MetricsUsed = -1; }, "invalid account metrics used: -1"},
      {"empty dashboard uuid", [](Account& a) { a.DefaultDashboardUUID = ""; }, ""},
      {"dashboard uuid", [](Account& a) { a.DefaultDashboardUUID = "x"; }, "invalid account default_dashboard_uuid: x"},
      {"dashboard type", [](Account& a) { a.DefaultDashboardType = "Custom"; },
       "invalid account default_dashboard_type: Custom"},
      {"kavu url", [](Account& a) { a.KavuDataURL = "http://[::1"; }, "invalid account kavu_data_url: http://[::1"},
      {"kavu url port", [](Account& a) { a.KavuDataURL = "http://host:port/"; },
       "invalid account kavu_data_url: http://host:port/"},
      {"kavu url fine", [](Account& a) { a.KavuDataURL = "https://kavu.example.com:8443/data?x=%zz"; }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh record; a change left over from an earlier case could be
    // reported in place of the current one.
    Account a = valid();
    c.change(a);
    auto st = a.Validate();
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Msg;
    } else {
      // error() may only be read on a failed result, so a case that wrongly passes ends the test
      // here.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Msg, c.message) << c.name;
      EXPECT_EQ(st.error().Status, 400) << c.name;
    }
  }
}

TEST(AccountValidate, CreateFillsDefaults) {
  // Only the three fields that ValidateCreate demands are set, so what is checked below was filled
  // in by the call.
  Account a;
  a.AccountName = "Acme";
  a.AccountURL = "acme";
  a.AccountUUID = "0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10";
  ASSERT_TRUE(a.ValidateCreate());
  EXPECT_EQ(a.Status, "active");
  EXPECT_EQ(a.AccountTimezone, "UTC");
  EXPECT_EQ(a.PaymentMethod, "po");
  EXPECT_EQ(a.AccountOwner, 1);
  EXPECT_EQ(a.TechnicalContact, 1);
  EXPECT_EQ(a.BillingContact, 1);
  EXPECT_EQ(a.AdministrativeContact, 1);
  EXPECT_EQ(a.DefaultDashboardType, "legacy");
  EXPECT_EQ(a.LevelOfContinuity, 0);
  // The start of the billing cycle is the literal text "now()", not a time worked out here.
  EXPECT_EQ(a.BillingCycleStartOn, "now()");
  EXPECT_EQ(a.BillingCycle, "1 mon");
  EXPECT_EQ(a.RequireAuthType, 0);

  Account owned;
  owned.AccountName = "A";
  owned.AccountURL = "a";
  owned.AccountUUID = "0b9f3c52-8d7e-4b61-9d3a-2c8a4f1e7b10";
  // With owner 7 the missing technical contact becomes 7 and not the general default 1, while the
  // given billing contact 9 is kept. The owner's own default therefore has to be settled before
  // the contacts are filled from it.
  owned.AccountOwner = 7;
  owned.BillingContact = 9;
  ASSERT_TRUE(owned.ValidateCreate());
  EXPECT_EQ(owned.TechnicalContact, 7);
  EXPECT_EQ(owned.BillingContact, 9);
}

TEST(AccountValidate, CreateRequiresNameURLAndUUID) {
  // Each record sets one required field more than the one before and so meets the next message,
  // which fixes the order of the tests as name, URL, UUID. A refused record is not left untouched:
  // its defaults may already be filled in.
  Account noName;
  auto st = noName.ValidateCreate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Msg, "invalid account account_name: must not be null");
  EXPECT_EQ(noName.Status, "active");  // set before the name is tested

  Account noURL;
  noURL.AccountName = "A";
  EXPECT_EQ(noURL.ValidateCreate().error().Msg, "invalid account account_url: must not be null");
  Account noUUID;
  noUUID.AccountName = "A";
  noUUID.AccountURL = "a";
  EXPECT_EQ(noUUID.ValidateCreate().error().Msg, "invalid account account_uuid: must not be null");
}

TEST(AccountCacheForm, GoldenValueAndRoundTrip) {
  Account a;
  a.AccountID = 42;
  a.AccountName = "Acme <&> Co";
  a.Status = "active";
  a.CreatedOn = "2024-01-02 03:04:05+00";
  // This is the same moment as the text above it: 2024-01-02 03:04:05 UTC in seconds since 1970.
  a.CreatedOnEpoch = 1704164645;
  a.LevelOfContinuity = 0;
  // A field set to an empty string is written as "", while fields that were not set are left out
  // of the text.
  a.AccountURL = "";
  a.Permissions = std::vector<std::string>{"beta"};
  a.BillingCycle = "1 mon";
  a.BillingCycleMonths = 1;
  // The keys are given out of order and a number has a trailing zero. The encoded text has the
  // keys sorted at both levels and 1.50 written as 1.5, so equal preferences give equal text.
  a.Preferences = *DecodePreferences(R"({"zeta":{"b":2,"a":1.50},"alpha":[1,"x"]})");
  a.AutoAddMultiplier = 1.0;
  a.TolvarClusterID = 3;
  // The account ids become JSON keys and are sorted as text, which puts "100" before "7". The
  // empty map on the next line is left out of the text and decodes to an empty map again.
  a.AuthAccessFrom = {{100, 1}, {7, 1}};
  a.AuthAccessTo = {};
  a.MetricLimit = 100000;
  a.Version = 2;
  auto text = EncodeAccount(a);
  ASSERT_TRUE(text) << text.error().Text();
  // The types in the text are part of the format: account_id and billing_cycle_months are quoted,
  // while tolvar_cluster_id and metric_limit are plain numbers. The text ends with a newline,
  // which is compared too.
  EXPECT_EQ(*text,
            R"({"account_id":"42","account_name":"Acme \u003c\u0026\u003e Co","status":"active",)"
            R"("created_on":"2024-01-02 03:04:05+00","created_on_epoch":1704164645,"level_of_continuity":0,)"
            R"("account_url":"","permissions":["beta"],"billing_cycle":"1 mon","billing_cycle_months":"1",)"
            R"("preferences":{"alpha":[1,"x"],"zeta":{"a":1.5,"b":2}},"auto_add_multiplier":1,)"
            R"("tolvar_cluster_id":3,"authorized_access_from_accounts":{"100":1,"7":1},"metric_limit":100000,)"
            R"("VERSION":2})"
            "\n");

  auto back = DecodeAccount(*text);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->AccountID, 42);
  EXPECT_EQ((*back)->AccountName, "Acme <&> Co");
  EXPECT_EQ((*back)->BillingCycleMonths, 1);
  EXPECT_EQ((*back)->AuthAccessFrom, a.AuthAccessFrom);
  EXPECT_TRUE((*back)->AuthAccessTo.empty());
  EXPECT_EQ((*back)->Preferences, a.Preferences);
  EXPECT_EQ((*back)->Version, 2u);
  // Encoding the decoded record again also covers the written fields that are not compared one by
  // one above.
  EXPECT_EQ(EncodeAccount(**back).value(), *text);
}

TEST(AccountCacheForm, DecodeRefusals) {
  // Each text after the first is valid JSON with a wrong value in one field. account_id and
  // billing_cycle_months travel as strings, so a bare 42 or 1 is refused, and "4x2" shows that the
  // whole text has to be a number. Preferences cannot be an array, and the keys of the access map
  // have to be numbers.
  const char* bad[] = {
      "not json",
      R"({"account_id":42,"VERSION":2})",      // the id must be a string
      R"({"account_id":"4x2","VERSION":2})",
      R"({"account_id":"","VERSION":2})",
      R"({"account_id":"1","status":5})",
      R"({"account_id":"1","preferences":[1]})",
      R"({"account_id":"1","authorized_access_from_accounts":{"x":1}})",
      R"({"account_id":"1","billing_cycle_months":1})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeAccount(text)) << text;
  // A JSON null is a third outcome next to a record and an error: decoding succeeds but holds no
  // account. Callers have to test both levels before they use the record.
  auto null = DecodeAccount("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
  // Unknown fields are skipped, and a text without VERSION reads as version 0.
  auto unknown = DecodeAccount(R"({"account_id":"9","extra":{"x":1}})");
  ASSERT_TRUE(unknown && unknown->has_value());
  EXPECT_EQ((*unknown)->AccountID, 9);
  EXPECT_EQ((*unknown)->Version, 0u);
}

TEST(AccountStore, NoneWithoutAnSQLHandle) {
  // The answer is a null pointer and not an error, so the caller has to test it before use.
  EXPECT_EQ(NewAccountDB(nullptr, nullptr, nullptr), nullptr);
}

TEST(AccountTokenFlag, Table) {
  struct Case {
    std::optional<RawJSON> flag;
    bool account;
  };
  // Numbers count as true unless they are zero, so -3 and 0.5 are true and 0.0 is false. Strings
  // are true except "0", "f" and "false", the last two also in capitals; the empty string and "no"
  // therefore count as true. Null, an absent flag, arrays and objects are false.
  const Case cases[] = {
      {std::nullopt, false},      {RawJSON{"null"}, false},   {RawJSON{"true"}, true},    {RawJSON{"false"}, false},
      {RawJSON{"1"}, true},       {RawJSON{"0"}, false},      {RawJSON{"-3"}, true},      {RawJSON{"0.5"}, true},
      {RawJSON{"0.0"}, false},    {RawJSON{"\"\""}, true},    {RawJSON{"\"f\""}, false}, {RawJSON{"\"F\""}, false},
      {RawJSON{"\"FALSE\""}, false}, {RawJSON{"\"0\""}, false}, {RawJSON{"\"t\""}, true}, {RawJSON{"\"no\""}, true},
      {RawJSON{"[1]"}, false},    {RawJSON{"{}"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAccountTokenFlag(c.flag), c.account) << (c.flag ? c.flag->Text : "absent");
  }
  // The column gets the flag as text: the digits of a number, or a string without its JSON quotes.
  // A JSON null and an absent flag both give no value.
  EXPECT_EQ(AccountTokenColumnValue(RawJSON::Int(1)), "1");
  EXPECT_EQ(AccountTokenColumnValue(RawJSON{"\"f\""}), "f");
  EXPECT_EQ(AccountTokenColumnValue(RawJSON{"null"}), std::nullopt);
  EXPECT_EQ(AccountTokenColumnValue(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace dravik::account::db
