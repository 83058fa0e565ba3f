// The account API record: its JSON form and its mappings to and from the store's records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account.h"

namespace dravik::account {
namespace {

// Checks how the account record of the API is mapped to and from the store's record, and how it is
// read from and written as JSON. Records are built in memory, so no database or cache is involved.
// Going out, numeric ids become paths such as /account/12; coming in, those paths are parsed back
// to numbers and bad ones are refused. Much of the checking compares whole JSON texts, so a change
// in key order, or in whether an absent field is written, fails a test.
std::string write(const Account& a) { return json::Write(a.ToJSON()); }

TEST(AccountRecord, FromDBCopiesPresentValuesAndDerivesIdentifiers) {
  db::Account s;
  s.AccountID = 12;
  s.AccountName = "Acme";
  s.AccountOwner = 7;
  s.AccountURL = "acme";
  s.CreatedOnEpoch = 1700000000;
  // The empty description here and the zero cluster below are present values and must appear in
  // the answer; only unset fields are left out.
  s.Description = "";
  s.TolvarClusterID = 0;
  s.PaymentMethod = "free_30d";
  s.Status = "active";
  s.MetricLimit = 500;
  const Account a = accountFromDB(s);
  // The payment method shows up just as the trial length, "free_30d" giving "30d". The status and
  // the metric limit leave no key at all.
  EXPECT_EQ(write(a),
            R"({"_cid":"/account/12","_created_on":1700000000,"_owner":"/user/7","_tolvar_cluster_id":0,)"
            R"("_trial_length":"30d","_ui_base_url":"acme","description":"","name":"Acme"})");
}

TEST(AccountRecord, TrialLengthFollowsThePaymentMethod) {
  struct Case {
    std::optional<std::string> method;
    std::optional<std::string> trial;
  };
  // The trial is whatever follows "free_". "free_" alone therefore gives an empty but present
  // trial, whose key is still written, while "free" without the underscore gives none.
  const Case cases[] = {{"free_30d", "30d"}, {"free_", ""}, {"po", std::nullopt}, {"free", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    db::Account s;
    s.PaymentMethod = c.method;
    const Account a = accountFromDB(s);
    EXPECT_EQ(a.TrialLength, c.trial) << c.method.value_or("(none)");
    EXPECT_EQ(write(a).find("_trial_length") != std::string::npos, c.trial.has_value());
  }
}

TEST(AccountRecord, WithoutOwnerNoOwnerAndNeverAMetricLimit) {
  db::Account s;
  s.AccountID = 3;
  s.MetricLimit = 100;
  Account a = accountFromDB(s);
  // Set directly on the API record too, so the test covers the writer as well as the mapping:
  // neither may let the limit out.
  a.MetricLimit = 100;
  EXPECT_EQ(write(a), R"({"_cid":"/account/3"})");
}

TEST(AccountRecord, ToDBParsesIdentifiersWithOrWithoutPrefix) {
  // An empty error marks a row that must succeed. Such a row needs an id, because the loop
  // dereferences it without a check.
  struct Case {
    std::string cid, owner;
    std::optional<std::int32_t> id, ownerID;
    std::string error;
  };
  // An empty account identifier becomes id 0, but an empty owner stays unset. 99999999999 is all
  // digits and still refused, being above the 32-bit maximum of 2147483647. In the last row both
  // identifiers are bad and the account's is the one reported.
  const Case cases[] = {
      {"/account/12", "/user/7", 12, 7, ""},
      {"12", "7", 12, 7, ""},
      {"", "", 0, std::nullopt, ""},
      {"12/account/", "", 12, std::nullopt, ""},  // the prefix is removed wherever it stands
      {"/account/abc", "", std::nullopt, std::nullopt, "invalid account _cid: /account/abc"},
      {"/account/99999999999", "", std::nullopt, std::nullopt, "invalid account _cid: /account/99999999999"},
      {"/account/1", "/user/x", std::nullopt, std::nullopt, "invalid account _owner: /user/x"},
      {"bad", "bad", std::nullopt, std::nullopt, "invalid account _cid: bad"},
  };
  for (const auto& c : cases) {
    Account a;
    a.CID = c.cid;
    a.OwnerCID = c.owner;
    auto s = accountToDB(a);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.cid;
      EXPECT_TRUE(s.error().Is(errors::ErrInvalidValue));
      EXPECT_EQ(s.error().Msg, c.error);
      continue;
    }
    ASSERT_TRUE(s) << c.cid << ": " << s.error().Text();
    EXPECT_EQ(s->AccountID, *c.id);
    EXPECT_EQ(s->AccountOwner, c.ownerID);
    // The API record has no status set, yet the mapping fills in "active" for each successful row.
    EXPECT_EQ(s->Status, "active");
  }
}

TEST(AccountRecord, ToDBKeepsAbsentAndEmptyApartAndSkipsEmptyNames) {
  Account a;
  // Set but empty, so it must reach the store as an empty text, while Address1, which is never
  // set, must stay unset.
  a.Description = "";
  a.City = "Oslo";
  a.Country = "NO";
  a.Timezone = "Europe/Oslo";
  // The limit is accepted on the way in even though answers never show it.
  a.MetricLimit = 500;
  a.TolvarClusterID = 4;
  a.KavuDataURL = "https://data.example.com";
  auto s = accountToDB(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Description, "");
  EXPECT_FALSE(s->Address1);
  EXPECT_EQ(s->City, "Oslo");
  EXPECT_EQ(s->CountryCode, "NO");
  EXPECT_EQ(s->AccountTimezone, "Europe/Oslo");
  EXPECT_EQ(s->MetricLimit, 500);
  EXPECT_EQ(s->TolvarClusterID, 4);
  EXPECT_EQ(s->KavuDataURL, "https://data.example.com");
  // An empty name or URL is passed on as unset, so a body without them can't blank the stored
  // ones.
  EXPECT_FALSE(s->AccountName);
  EXPECT_FALSE(s->AccountURL);
  EXPECT_FALSE(s->PaymentMethod);

  // Reuses the same record, so the names are the only difference from the mapping above.
  a.Name = "Acme";
  a.UIBaseURL = "acme";
  s = accountToDB(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AccountName, "Acme");
  EXPECT_EQ(s->AccountURL, "acme");
}

TEST(AccountRecord, UsageRowsOnlyForLimitsInUse) {
  db::AccountLimits l;
  l.MetricLimit = 100000;
  l.MetricsUsed = 5;
  // Hosts are in use without a limit being set; the row is still given, with a limit of 0.
  l.HostsUsed = 3;
  auto rows = accountUsageFromDB(l);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::Write(rows[0].ToJSON()), R"({"_used":5,"_limit":100000,"_type":"Metrics"})");
  EXPECT_EQ(json::Write(rows[1].ToJSON()), R"({"_used":3,"_limit":0,"_type":"Host"})");

  Account a;
  a.Usage = accountUsageFromDB(db::AccountLimits{});
  EXPECT_TRUE(a.Usage.empty());
  // Without usage rows the key is left out altogether, not written as an empty list.
  EXPECT_EQ(write(a).find("_usage"), std::string::npos);
}

TEST(AccountRecord, MemberEntriesMapToNamedRoles) {
  // The account id comes from the second argument, since a member entry names just the user and
  // the role.
  auto link = userToDB(User{.UserCID = "/user/15", .Role = "Admin"}, 9);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->UserID, 15);
  EXPECT_EQ(link->AccountID, 9);
  EXPECT_EQ(link->RoleName, "Admin");

  // The bare number is accepted like the full path, and a missing role becomes an empty name
  // instead of an error.
  link = userToDB(User{.UserCID = "15"}, 9);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->UserID, 15);
  EXPECT_EQ(link->RoleName, "");

  link = userToDB(User{.UserCID = "/user/me"}, 9);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Msg, "invalid user CID: /user/me");
}

TEST(AccountRecord, BodiesReadTheKeysTheServerAcceptsAndTellAbsentListsFromEmptyOnes) {
  // Mixes keys that a body may set with keys it may not, plus an unknown one, which is ignored
  // without an error.
  const auto body = json::Value::parse(R"({
    "_cid": "/account/4", "_owner": "/user/2", "_account_uuid": "u", "_kavu_data_url": "k",
    "_tolvar_cluster_id": 3, "_ui_base_url": "acme", "_auth_token": "t", "_contact_groups": ["/contact_group/1"],
    "_created_on": 5, "_trial_length": "9d", "_usage": [{"_used": 1}], "description": null, "name": "N",
    "invites": [], "metric_limit": 500, "unknown": true})");
  auto a = Account::FromJSON(body);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->CID, "/account/4");
  EXPECT_EQ(a->OwnerCID, "/user/2");
  EXPECT_EQ(a->AccountUUID, "u");
  EXPECT_EQ(a->KavuDataURL, "k");
  EXPECT_EQ(a->TolvarClusterID, 3);
  EXPECT_EQ(a->UIBaseURL, "acme");
  // The token, contact groups, creation time, trial length and usage are all in the body, yet none
  // is read: a client can't set them.
  EXPECT_FALSE(a->AuthToken);
  EXPECT_TRUE(a->ContactGroups.empty());
  EXPECT_FALSE(a->CreatedOn);
  EXPECT_FALSE(a->TrialLength);
  EXPECT_TRUE(a->Usage.empty());
  // A null reads the same as an absent key.
  EXPECT_FALSE(a->Description);
  // An empty list stays distinct from a missing one: invites is set with no entries, while users,
  // not in the body, is unset.
  ASSERT_TRUE(a->Invites);
  EXPECT_TRUE(a->Invites->empty());
  EXPECT_FALSE(a->Users);
  EXPECT_EQ(a->MetricLimit, 500);

  const auto members = json::Value::parse(R"({"users": [{"user": "/user/1", "role": "Admin"}], "invites": null})");
  a = Account::FromJSON(members);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Invites);
  ASSERT_TRUE(a->Users);
  ASSERT_EQ(a->Users->size(), 1u);
  EXPECT_EQ(json::Write((*a->Users)[0].ToJSON()), R"({"user":"/user/1","role":"Admin"})");

  // 4294967296 is 2^32, so it doesn't fit in 32 bits; cut down to them it would become 0, which is
  // why it has to be refused. The other bodies have a wrong type at the top level, in a field or
  // inside a list.
  for (const char* bad : {R"({"name": 5})", R"({"users": {}})", R"({"metric_limit": "x"})",
                          R"({"_tolvar_cluster_id": 4294967296})", R"({"invites": [1]})", R"([])"}) {
    auto refused = Account::FromJSON(json::Value::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Is(errors::ErrInvalidValue)) << bad;
  }
}

TEST(AccountRecord, AnswersWriteInvitesAndMembersInDeclaredOrder) {
  Account a;
  a.CID = "/account/1";
  a.Name = "N";
  // An empty role is dropped from the written entry, so the first invite shows an email alone.
  a.Invites = std::vector<Invite>{{.Email = "a@example.com", .Role = ""}, {.Email = "b@example.com", .Role = "Admin"}};
  a.Users = std::vector<User>{{.UserCID = "/user/1", .Role = "Admin"}};
  a.ContactGroups = {"/contact_group/3"};
  a.AuthToken = "tok";
  // Inside a member entry "user" comes before "role", so the entries aren't sorted by key.
  EXPECT_EQ(write(a),
            R"({"_auth_token":"tok","_cid":"/account/1","_contact_groups":["/contact_group/3"],)"
            R"("invites":[{"email":"a@example.com"},{"email":"b@example.com","role":"Admin"}],"name":"N",)"
            R"("users":[{"user":"/user/1","role":"Admin"}]})");
}

// Reads answer the record written straight into the text: it must be the text of ToJSON to the
// byte, for every field present or absent, empty lists, and texts that need escaping.
TEST(AccountRecord, TheWrittenAnswerIsTheTextOfItsDocument) {
  // Gives values to the optional fields and lists, including empty texts and zeros, which must
  // still be written because they are set.
  Account full;
  full.AccountUUID = "u<1>";
  full.AuthToken = "";
  full.KavuDataURL = "https://k/?a=1&b=2";
  full.CID = "/account/1";
  full.ContactGroups = {"/contact_group/3", "/contact_group/4"};
  full.CreatedOn = 0;
  full.OwnerCID = "/user/2";
  full.TolvarClusterID = -3;
  full.TrialLength = "30d";
  full.UIBaseURL = "https://x/account/y/";
  full.Usage = {{.Used = 1, .Limit = 2, .Type = "Host"}, {.Used = 0, .Limit = 2147483647, .Type = "Metrics"}};
  full.Address1 = "1 \"Q\" St\n";
  full.Address2 = "";
  full.CCEmail = "c@example.com";
  // U+2028 is valid in JSON but is a line break in older JavaScript, so the two writers have to
  // agree on escaping it.
  full.City = "Zürich \u2028";
  full.Country = "CH";
  full.DefaultDashboardUUID = "d";
  full.DefaultDashboardType = "t";
  // The byte 0xff can't occur in valid UTF-8, so both writers must treat broken input alike.
  full.Description = "bad \xff byte";
  full.Invites = std::vector<Invite>{{.Email = "a@example.com", .Role = ""}, {.Email = "b@e", .Role = "Admin"}};
  full.Name = "N";
  full.StateProv = "S";
  full.Timezone = "UTC";
  full.Users = std::vector<User>{{.UserCID = "/user/1", .Role = "Admin"}, {.UserCID = "/user/2", .Role = ""}};
  full.MetricLimit = 5;
  // Holds lists that are set but empty, to compare with the default record in the loop, where the
  // same lists are unset.
  Account emptyLists;
  emptyLists.Invites = std::vector<Invite>{};
  emptyLists.Users = std::vector<User>{};
  for (const Account& a : {full, emptyLists, Account{}}) {
    json::WriteOptions options;
    // The streaming writer takes no options here, so the document has to be written with HTML
    // escaping on for <, > and & to match.
    options.escapeHTML = true;
    std::string text;
    json::Stream out(text);
    a.WriteJSON(out);
    EXPECT_EQ(text, json::Write(a.ToJSON(), options));
  }
}

}  // namespace
}  // namespace dravik::account
