// Check definitions: the worked example byte for byte, the configuration completed against the
// catalogue (dropped, defaulted, refused and kept items), the attributes, and when a definition
// counts as changed and draws a sequence number.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "check/db/check_db.h"
#include "check/service.h"
#include "check_fixture.h"

namespace dravik::check {
namespace {

// The smallest http bundle the tests share. It gives only the url, so the rest of the
// configuration has to come from the catalogue's defaults, and it sets period and timeout in
// seconds.
CheckBundle HTTPBundle() {
  CheckBundle b;
  b.AccountID = 42;
  b.Type = "http";
  b.Target = "192.0.2.10";
  b.Period = 60;
  b.Timeout = 10;
  b.Configuration = Config{.Items = {{"url", "http://192.0.2.10/"}}};
  b.Metrics = std::vector<Metric>{{.Name = "code", .Type = "text", .Status = "active"},
                                  {.Name = "duration", .Type = "numeric", .Status = "active"}};
  return b;
}

// Uses a store and a service on the same connection, so that the tests can draw from the same
// sequence that createCheckXML uses.
class CheckXMLTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    store_ = db::NewCheckDB(conn_);
    // Building definitions needs no time-series data, so the unavailable view is enough to satisfy
    // NewService.
    svc_ = NewService(nullptr, conn_, UnavailableLumbra(), nullptr, nullptr);
  }
  // Draws a number itself, so calling it moves the sequence on. Two calls that differ by exactly
  // one show that nothing drew a number in between.
  std::int32_t NextSeq() { return *store_->GetNextCheckSeq(Caller(1), nullptr); }

  std::shared_ptr<db::CheckDB> store_;
  std::shared_ptr<Service> svc_;
};

TEST_F(CheckXMLTest, WorkedExample) {
  // PostgreSQL's setval marks 7000 as used, so the next number drawn is 7001, the seq expected
  // below.
  Side("SELECT setval('tavo_checks_filters_sequence_seq', 7000)");
  // Must be a modifiable copy, since createCheckXML writes the completed configuration back into
  // it.
  auto bundle = HTTPBundle();
  // The check id goes into the name, c_42_1001::http together with the account and type, and the
  // filter id into filterset_555.
  const db::CheckBundleCheck check{.CheckID = 1001, .CheckFilterID = 555};
  auto def = svc_->createCheckXML(Caller(1), bundle, &check, false);
  ASSERT_TRUE(def.has_value()) << def.error().Text();
  EXPECT_TRUE(def->Changed);

  const auto key = bundle.Configuration->GetString("reverse:secret_key");
  ASSERT_TRUE(key.has_value());
  // The key is generated, so the test checks its length and then puts the actual value into the
  // expected text.
  EXPECT_EQ(key->size(), 36u);
  // Seconds become milliseconds: 60 gives 60000 and 10 gives 10000. The caller's url comes first,
  // followed by the generated key and the defaults.
  EXPECT_EQ(def->XML,
            "<check xmlns:reverse=\"tavo://module/reverse\">"
            "<attributes><name>c_42_1001::http</name><period>60000</period><target>192.0.2.10</target>"
            "<timeout>10000</timeout><module>http</module><filterset>filterset_555</filterset><seq>7001</seq></attributes>"
            "<config><url>http://192.0.2.10/</url><reverse:secret_key>" + *key + "</reverse:secret_key>"
            "<method>GET</method><code>^200$</code><redirects>0</redirects><read_limit>1048576</read_limit>"
            "<http_version>1.1</http_version></config></check>");
  // The bundle keeps the completed configuration, so the next check of it shares the key.
  EXPECT_EQ(bundle.Configuration->MarshalJSON(),
            "{\"url\":\"http://192.0.2.10/\",\"reverse:secret_key\":\"" + *key +
                "\",\"method\":\"GET\",\"code\":\"^200$\",\"redirects\":\"0\",\"read_limit\":\"1048576\","
                "\"http_version\":\"1.1\"}");
  // Runs on the bundle that was already completed, so the key must be reused and not drawn again.
  auto again = svc_->createCheckXML(Caller(1), bundle, &check, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->XML.find(*key), std::string::npos);
}

// The steps share one bundle and one check and build on each other: first a definition is stored,
// then it is compared unchanged, in replace mode, with a new period, and finally against
// unreadable XML.
TEST_F(CheckXMLTest, ChangedOnlyWhenTheContentDiffersOrReplaceModeAsks) {
  auto bundle = HTTPBundle();
  db::CheckBundleCheck check{.CheckID = 1001, .CheckFilterID = 555};
  auto first = svc_->createCheckXML(Caller(1), bundle, &check, false);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Plays the part of saving the definition, giving the next calls something to compare with.
  check.CurrentDefinition = first->XML;

  const std::int32_t before = NextSeq();
  auto same = svc_->createCheckXML(Caller(1), bundle, &check, false);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->Changed);
  // The text is identical down to the seq, so an unchanged check keeps its old number.
  EXPECT_EQ(same->XML, first->XML);
  EXPECT_EQ(NextSeq(), before + 1) << "an unchanged definition draws no number";

  // Replace mode reports a change even though the content is the same, and so draws a new number.
  auto replaced = svc_->createCheckXML(Caller(1), bundle, &check, true);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(replaced->Changed);
  // The numbers run on from before: the NextSeq call above took before + 1, so this definition
  // gets before + 2.
  EXPECT_NE(replaced->XML.find(fmt::format("<seq>{}</seq>", before + 2)), std::string::npos) << replaced->XML;

  // With replace mode off again, the new period alone must count as a change; 45 seconds become
  // 45000.
  bundle.Period = 45;
  auto modified = svc_->createCheckXML(Caller(1), bundle, &check, false);
  ASSERT_TRUE(modified.has_value());
  EXPECT_TRUE(modified->Changed);
  EXPECT_NE(modified->XML.find("<period>45000</period>"), std::string::npos);

  // An unreadable stored definition is logged and counts as none.
  check.CurrentDefinition = "<check><attributes>";
  auto unreadable = svc_->createCheckXML(Caller(1), bundle, &check, false);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_TRUE(unreadable->Changed);

  // Test mode: no check, always changed, the test name and the allow-all filter set.
  auto test = svc_->createCheckXML(Caller(1), bundle, nullptr, false);
  ASSERT_TRUE(test.has_value());
  EXPECT_TRUE(test->Changed);
  EXPECT_NE(test->XML.find("<name>testcheck</name>"), std::string::npos);
  EXPECT_NE(test->XML.find("<filterset>allowall</filterset>"), std::string::npos);
}

TEST_F(CheckXMLTest, BrokerDefinitionsCarryNoSequenceNumber) {
  CheckBundle bundle{.AccountID = 42, .Target = "192.0.2.10", .Type = "broker"};
  const db::CheckBundleCheck check{.CheckID = 7, .CheckFilterID = 9};
  const std::int32_t before = NextSeq();
  // Replace mode is on, which for an http check would draw a number, so the missing seq is due to
  // the type.
  auto def = svc_->createCheckXML(Caller(1), bundle, &check, true);
  ASSERT_TRUE(def.has_value()) << def.error().Text();
  EXPECT_TRUE(def->Changed);
  EXPECT_EQ(def->XML.find("<seq>"), std::string::npos);
  // If the broker definition had drawn a number, this would be before + 2.
  EXPECT_EQ(NextSeq(), before + 1);
}

TEST_F(CheckXMLTest, AttributesFromTheBundle) {
  auto json = HTTPBundle();
  // The full type stays in the check's name, while the module element takes just the part before
  // the colon.
  json.Type = "json:nad";
  json.Period = 45;
  // A fraction of a second must survive the conversion: 2.5 becomes 2500.
  json.Timeout = 2.5;
  // A histogram metric is taken up although its status is "available", not "active". It adds a
  // namespace to the root element and an entry to the config.
  json.Metrics->push_back({.Name = "latency", .Type = "histogram", .Status = "available"});
  // There is no filter id here, so the definition falls back to the allowall filter set.
  const db::CheckBundleCheck check{.CheckID = 1001};
  auto def = svc_->createCheckXML(Caller(1), json, &check, false);
  ASSERT_TRUE(def.has_value()) << def.error().Text();
  EXPECT_TRUE(def->XML.starts_with(
      "<check xmlns:histogram=\"tavo://module/histogram\" xmlns:reverse=\"tavo://module/reverse\"><attributes>"
      "<name>c_42_1001::json:nad</name><period>45000</period>"))
      << def->XML;
  EXPECT_NE(def->XML.find("<timeout>2500</timeout><module>json</module><filterset>allowall</filterset>"),
            std::string::npos);
  EXPECT_NE(def->XML.find("<histogram:value name=\"latency\">add</histogram:value></config>"), std::string::npos);
  // The histogram names are written back into the bundle's configuration, as the completed items
  // are.
  EXPECT_EQ(json.Configuration->Histograms, std::vector<std::string>{"latency"});

  // Neither period nor timeout is set, and the definition still carries 60000 and 10000. This type
  // also keeps its full name as the module, unlike json:nad.
  CheckBundle ga{.Target = "example.com", .Type = "googleanalytics:visits"};
  ga.Configuration = Config{.Items = {{"oauth_token", "t"}, {"oauth_token_secret", "s"}, {"table_id", "1"},
                                      {"oauth_version", "1.0"}}};
  auto gdef = svc_->createCheckXML(Caller(1), ga, nullptr, false);
  ASSERT_TRUE(gdef.has_value()) << gdef.error().Text();
  EXPECT_NE(gdef->XML.find("<period>60000</period><target>example.com</target><timeout>10000</timeout>"
                           "<module>googleanalytics:visits</module>"),
            std::string::npos);
}

// Runs a table of configurations through createCheckXML and compares what is left in the bundle,
// or the error. Accepted items keep the caller's order and the missing ones follow. An empty value
// counts as missing: an empty key given first is dropped, and its replacement comes after url.
TEST_F(CheckXMLTest, ConfigurationCompletion) {
  using json::Value;
  struct Case {
    const char* name;
    std::vector<ConfigItem> items;
    std::string want;  // the completed configuration's JSON, the secret key as KEY; or the failure
    bool fails = false;
  };
  const std::string url = "\"url\":\"http://x/\"";
  // The tail shared by cases that give none of these four items. A case that sets one, such as
  // redirects, has to spell its tail out, because a given item keeps its own place.
  const std::string defaults =
      "\"code\":\"^200$\",\"redirects\":\"0\",\"read_limit\":\"1048576\",\"http_version\":\"1.1\"";
  // Values are checked with curly quotes turned into plain ones, as the auth_method error shows,
  // but an accepted value is stored as it was given. The same goes for spaces around a value and
  // for numbers, so redirects stays 3 and not "3".
  const std::vector<Case> cases = {
      {"unknown keys dropped", {{"url", "http://x/"}, {"nope", "x"}},
       "{" + url + ",\"reverse:secret_key\":KEY,\"method\":\"GET\"," + defaults + "}"},
      {"empty optional dropped, then defaulted", {{"url", "http://x/"}, {"method", ""}, {"payload", ""}},
       "{" + url + ",\"reverse:secret_key\":KEY,\"method\":\"GET\"," + defaults + "}"},
      {"family keys and non-text values kept as given",
       {{"url", "http://x/"}, {"header_\u201cX\u201d", "\u201ca\u201d"}, {"redirects", Value(3)}, {"method", " PUT "}},
       "{" + url + ",\"header_\u201cX\u201d\":\"\u201ca\u201d\",\"redirects\":3,\"method\":\" PUT \","
           "\"reverse:secret_key\":KEY,\"code\":\"^200$\",\"read_limit\":\"1048576\",\"http_version\":\"1.1\"}"},
      {"a valid caller key stays", {{"url", "http://x/"}, {"reverse:secret_key", "abc-DEF_1"}},
       "{" + url + ",\"reverse:secret_key\":\"abc-DEF_1\",\"method\":\"GET\"," + defaults + "}"},
      {"an empty caller key is replaced", {{"reverse:secret_key", ""}, {"url", "http://x/"}},
       "{" + url + ",\"reverse:secret_key\":KEY,\"method\":\"GET\"," + defaults + "}"},
      {"checked with plain quotes", {{"url", "http://x/"}, {"auth_method", "\u201cBasic\u201d"}},
       "check config invalid value: auth_method: \"Basic\"", true},
      {"refused value", {{"url", "http://x/"}, {"redirects", "x"}}, "check config invalid value: redirects: x", true},
      // The allowed pattern is searched, not anchored: "a b" passes, "!?" does not.
      {"refused caller key", {{"url", "http://x/"}, {"reverse:secret_key", "!?"}},
       "check config invalid value: reverse:secret_key: !?", true},
      {"required missing", {{"method", "GET"}}, "check missing required config: url", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bundle for the case, because the call changes its configuration. No check is passed,
    // as the outcome depends on the configuration alone.
    CheckBundle b{.Target = "x", .Type = "http"};
    b.Configuration = Config{.Items = c.items};
    auto def = svc_->createCheckXML(Caller(1), b, nullptr, false);
    // Failing cases put the expected message in want and skip the JSON comparison.
    if (c.fails) {
      ASSERT_FALSE(def.has_value());
      EXPECT_EQ(def.error().Msg, c.want);
      EXPECT_EQ(def.error().CodeName, "InvalidValue");
      continue;
    }
    ASSERT_TRUE(def.has_value()) << def.error().Text();
    std::string want = c.want;
    const auto key = b.Configuration->GetString("reverse:secret_key").value_or("");
    // Puts the generated key in place of KEY, adding the quotes that the table leaves out. The
    // case with a caller's own key has no KEY in it, so the length check does not apply there.
    if (auto at = want.find("KEY"); at != std::string::npos) {
      EXPECT_EQ(key.size(), 36u);
      want.replace(at, 3, "\"" + key + "\"");
    }
    EXPECT_EQ(b.Configuration->MarshalJSON(), want);
  }

  // Two bundles get two keys.
  CheckBundle one{.Target = "x", .Type = "tcp"}, two{.Target = "x", .Type = "tcp"};
  one.Configuration = Config{.Items = {{"port", "80"}}};
  // Copied before either bundle is completed. A copy taken afterwards would already contain the
  // first key, and the two would match.
  two.Configuration = one.Configuration;
  ASSERT_TRUE(svc_->createCheckXML(Caller(1), one, nullptr, false).has_value());
  ASSERT_TRUE(svc_->createCheckXML(Caller(1), two, nullptr, false).has_value());
  EXPECT_NE(one.Configuration->GetString("reverse:secret_key"), two.Configuration->GetString("reverse:secret_key"));
}

// Lists the bundles that are refused before any XML is produced. A missing type or target is
// treated the same as an empty one, and a type without a catalogue entry is named in the error.
TEST_F(CheckXMLTest, RefusedBundles) {
  struct Case {
    CheckBundle bundle;
    std::string want;
  };
  const std::vector<Case> cases = {
      {CheckBundle{.Target = "x"}, "unable to create check xml without check module"},
      {CheckBundle{.Target = "x", .Type = ""}, "unable to create check xml without check module"},
      {CheckBundle{.Type = "http"}, "check missing required attribute: target"},
      {CheckBundle{.Target = "", .Type = "http"}, "check missing required attribute: target"},
      {CheckBundle{.Target = "x", .Type = "gopher"}, "unsupported check module: gopher, no definition found"},
  };
  // Takes a copy, because the table is const and createCheckXML needs a bundle it can change.
  for (auto c : cases) {
    auto def = svc_->createCheckXML(Caller(1), c.bundle, nullptr, false);
    ASSERT_FALSE(def.has_value()) << c.want;
    EXPECT_EQ(def.error().Msg, c.want);
  }
}

}  // namespace
}  // namespace dravik::check
