/*
 * Exercises the lookup from a check type string to a module record, and the XML decoding that can
 * produce such a record. The tests ask GetCheckModule for a type, or hand DecodeModule raw text,
 * then inspect the record or the error text. One sweep compiles the patterns the records carry and
 * runs their defaults through them, so a bad edit to a definition shows up here. The SNMP test
 * changes the shared config store and must reset it, or its override would leak into later
 * lookups.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "check/module/module.h"
#include "config/keys_checks_email.h"
#include "config/store.h"

namespace dravik::check::module {
namespace {

// Gives the first parameter with this exact name, or nullptr. The pointer reaches into m's own
// vector, so it is valid only while that module lives and its parameters are unchanged.
const Parameter* find(const Module& m, std::string_view name) {
  auto it = std::find_if(m.CheckConfig.Parameters.begin(), m.CheckConfig.Parameters.end(),
                         [&](const Parameter& p) { return p.Name == name; });
  return it == m.CheckConfig.Parameters.end() ? nullptr : &*it;
}

TEST(CheckModuleTest, TypeSelection) {
  struct Case {
    std::string_view type;
    std::string_view name;
    std::size_t parameters;
  };
  // Case and anything after a colon are ignored: "Http:extra" is looked up as "http". The name
  // that comes back may differ from the type asked for, as "json:riak" gives resmon and "oracle"
  // gives postgres.
  const Case cases[] = {
      {"http", "http", 17},      {"HTTP", "http", 17},         {"Http:extra", "http", 17},
      {"json:riak", "resmon", 14}, {"resmon", "resmon", 14},   {"dns", "dns", 4},
      {"broker", "broker", 0},   {"statsd", "statsd", 0},      {"oracle", "postgres", 7},
      {"custom", "custom", 1},   {"collectd", "collectd", 4},  {"smtp", "smtp", 16},
  };
  for (const Case& c : cases) {
    auto m = GetCheckModule(c.type);
    ASSERT_TRUE(m.has_value()) << c.type;
    EXPECT_EQ(m->Name, c.name) << c.type;
    EXPECT_EQ(m->CheckConfig.Parameters.size(), c.parameters) << c.type;
  }
}

TEST(CheckModuleTest, UnknownTypesRepeatTheWholeType) {
  // In ":http" the part before the colon is empty, so it fails like the empty type, yet the
  // message still quotes the full ":http".
  for (std::string_view type : {"nosuch", "nosuch:sub", "", ":http"}) {
    auto m = GetCheckModule(type);
    ASSERT_FALSE(m.has_value()) << type;
    EXPECT_EQ(m.error().Msg, "unsupported check module: " + std::string(type) + ", no definition found");
    EXPECT_EQ(m.error().CodeName, "InvalidValue");
  }
}

TEST(CheckModuleTest, EveryCatalogueTypeDecodes) {
  std::size_t count = 0;
  for (std::string_view type :
       {"broker", "zelk", "cim", "qorvantawindowsagent", "cloudwatch", "collectd", "consul", "custom", "dcm", "dhcp",
        "dns", "elasticsearch", "external", "ganglia", "googleanalytics", "graphite_pickle", "graphite_plain",
        "graphite_tls", "haproxy", "http", "httptrap", "imap", "jmx", "json", "ldap", "memcached", "mongodb", "munin",
        "mysql", "newrelic_rpm", "nginx", "nrpe", "ntp", "opentsdb", "oracle", "otlpgrpc", "otlphttp", "ping_icmp",
        "pop3", "postgres", "prometheus", "promtext", "redis", "resmon", "smtp", "snmp", "snmptrap", "sqlserver",
        "ssh2", "statsd", "statsd_tcp", "tcp", "varnish"}) {
    auto m = GetCheckModule(type);
    ASSERT_TRUE(m.has_value()) << type;
    for (const Parameter& p : m->CheckConfig.Parameters) {
      // RE2 does not throw on a bad pattern; Quiet also stops it logging, so ok() is what reports
      // the failure.
      RE2 allowed(p.Allowed, RE2::Quiet);
      EXPECT_TRUE(allowed.ok()) << type << " " << p.Name << " " << p.Allowed;
      if (p.IsFamily()) {
        EXPECT_TRUE(RE2(p.Name, RE2::Quiet).ok()) << type << " " << p.Name;
      }
      // A default is offered as a valid value; "code" and "control" hold patterns of their own.
      if (p.Default && !p.Default->empty() && p.Name != "code" && p.Name != "control") {
        // PartialMatch is unanchored: a pattern without ^ and $ accepts a default that merely
        // contains a match.
        EXPECT_TRUE(RE2::PartialMatch(*p.Default, allowed)) << type << " " << p.Name;
      }
    }
    ++count;
  }
  // Guards the list above against losing an entry; a type added to the catalogue but not to the
  // list goes unnoticed.
  EXPECT_EQ(count, 53u);
}

TEST(CheckModuleTest, PeculiarTexts) {
  // These two decode successfully into wholly empty records, so has_value() alone does not prove
  // that a module has content.
  for (std::string_view type : {"munin", "varnish"}) {
    auto m = GetCheckModule(type);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->Name.empty() && m->Description.empty() && m->Loader.empty() && m->Image.empty());
    EXPECT_TRUE(m->CheckConfig.Parameters.empty() && m->ModuleConfig.Parameters.empty());
  }

  auto windows = GetCheckModule("qorvantawindowsagent");
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->Name, "");
  // Counted rather than found, because find() stops at the first match and would hide the
  // duplicate name.
  EXPECT_EQ(std::count_if(windows->CheckConfig.Parameters.begin(), windows->CheckConfig.Parameters.end(),
                          [](const Parameter& p) { return p.Name == "category"; }),
            2);

  auto smtp = GetCheckModule("smtp");
  ASSERT_TRUE(smtp.has_value());
  ASSERT_TRUE(find(*smtp, "from") && find(*smtp, "sasl_user"));
  // A default that is present but empty stays distinct from one that is absent.
  EXPECT_EQ(find(*smtp, "from")->Default, std::optional<std::string>(""));
  EXPECT_EQ(find(*smtp, "sasl_user")->Default, std::nullopt);

  auto collectd = GetCheckModule("collectd");
  ASSERT_TRUE(collectd.has_value());
  EXPECT_EQ(collectd->Loader, "C");
  EXPECT_EQ(collectd->Image, "collectd.so");
  EXPECT_FALSE(collectd->ModuleConfig.Parameters.empty());
  EXPECT_TRUE(collectd->Description.find("para") == std::string::npos);

  auto custom = GetCheckModule("custom");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->CheckConfig.Parameters.at(0).Required, "");
}

TEST(CheckModuleTest, HeaderFamilyMatchesHeaderKeys) {
  auto http = GetCheckModule("http");
  ASSERT_TRUE(http.has_value());
  // Looked up by the literal text of the pattern; matching real header names against it comes
  // afterwards.
  const Parameter* family = find(*http, "header_(\\S+)");
  ASSERT_NE(family, nullptr);
  ASSERT_TRUE(family->IsFamily());
  RE2 name(family->Name);
  EXPECT_TRUE(RE2::PartialMatch("header_Host", name));
  EXPECT_TRUE(RE2::PartialMatch("header_X-Token", name));
  // \S+ needs at least one character after the underscore.
  EXPECT_FALSE(RE2::PartialMatch("header_", name));
  EXPECT_FALSE(RE2::PartialMatch("url", name));
}

TEST(CheckModuleTest, InstalledDefaultsAndFreshRecords) {
  config::ResetStore();
  config::Set(config::keys::CheckModuleSNMPCommunity, "monitor");
  auto snmp = GetCheckModule("snmp");
  ASSERT_TRUE(snmp.has_value());
  // The override was set after the reset and is visible at once, so defaults are filled in from
  // the store at lookup time.
  EXPECT_EQ(find(*snmp, "community")->Default, std::optional<std::string>("monitor"));
  config::ResetStore();
  auto again = GetCheckModule("snmp");
  EXPECT_EQ(find(*again, "community")->Default, std::optional<std::string>("public"));
  EXPECT_EQ(find(*GetCheckModule("cloudwatch"), "url")->Default, config::CheckModuleCloudEndpoint());
  EXPECT_EQ(find(*GetCheckModule("smtp"), "ehlo")->Default, config::CheckModuleGreetingName());

  // Emptying one returned record must not affect the next lookup: callers own what they get.
  snmp->CheckConfig.Parameters.clear();
  EXPECT_FALSE(GetCheckModule("snmp")->CheckConfig.Parameters.empty());
}

TEST(CheckModuleTest, MalformedTextFails) {
  for (std::string_view text : {"<module><name>x</module>", "<other></other>", "not xml at all"}) {
    auto m = DecodeModule(text);
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_EQ(m.error().Msg, "unable to decode check module definition");
  }
  // The declaration says ISO-8859-1 but the bytes are UTF-8, and they must come back unchanged. A
  // decoder that obeyed the declaration would turn the two bytes of the last letter into four.
  auto latin = DecodeModule("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<module><name>caf\xc3\xa9</name></module>");
  ASSERT_TRUE(latin.has_value());
  EXPECT_EQ(latin->Name, "caf\xc3\xa9");
}

}  // namespace
}  // namespace dravik::check::module
