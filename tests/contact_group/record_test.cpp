// The contact group record without a database: the lenient reader, the written form, the
// normalised contact information, the checks of a record and the URL references they use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contact_group/contact_group.h"
#include "json/json.h"
#include "json/stream.h"
#include "toolkit/url_reference.h"

namespace dravik::contact_group {
namespace {

errors::Result<ContactGroup> read(std::string_view text) {
  auto doc = json::ReadAll(text);
  EXPECT_TRUE(doc) << text;
  return ContactGroup::FromJSON(*doc);
}

std::string refusal(std::string_view text) {
  auto g = read(text);
  EXPECT_FALSE(g) << text;
  if (g) return "";
  EXPECT_EQ(g.error().CodeName, "InvalidValue") << text;
  return g.error().Msg;
}

TEST(ContactGroupReader, ReadsLenientValues) {
  auto g = read(R"({"reminders":[60,"120",null,1.9,-2.5,7,8],"aggregation_window":"300","always_send_clear":"T",
    "escalations":[null,{"after":"900","contact_group":"/contact_group/12","x":1},null,3,null],
    "tags":["a",null],"_last_modified":12.7,"name":null,"unknown":{"deep":[1]}})");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(*g->Reminders, (std::vector<std::int32_t>{60, 120, 0, 1, -2}));
  EXPECT_EQ(g->AggregationWindow, 300);
  EXPECT_EQ(g->AlwaysSendClear, true);
  ASSERT_TRUE(g->Escalations);
  EXPECT_FALSE((*g->Escalations)[0]);
  ASSERT_TRUE((*g->Escalations)[1]);
  EXPECT_EQ((*g->Escalations)[1]->After, 900);
  EXPECT_EQ((*g->Escalations)[1]->ContactGroupCID, "/contact_group/12");
  EXPECT_EQ((*g->Escalations)[1]->Priority, 2);
  EXPECT_FALSE((*g->Escalations)[3]);  // not an object: an empty slot
  EXPECT_EQ(*g->Tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(g->LastModified, 12);
  EXPECT_EQ(g->Name, "");

  auto absent = read(R"({"escalations":null,"contacts":{},"alert_formats":{},"reminders":null,"always_send_clear":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Escalations);
  EXPECT_FALSE(absent->Contacts);
  EXPECT_FALSE(absent->AlertFormats);
  EXPECT_EQ(*absent->Reminders, std::vector<std::int32_t>(5, 0));
  EXPECT_EQ(absent->AlwaysSendClear, false);

  auto contacts = read(R"({"contacts":{"external":"x"}})");
  ASSERT_TRUE(contacts);
  ASSERT_TRUE(contacts->Contacts);
  EXPECT_TRUE(contacts->Contacts->External && contacts->Contacts->External->empty());
  EXPECT_FALSE(contacts->Contacts->Users);
}

TEST(ContactGroupReader, RefusesWithTheKeysOwnError) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"escalations":[1,2,3,4]})", "invalid contact_group escalations: must be length 5: [1 2 3 4]"},
      {R"({"escalations":[null,{"after":null},null,null,null]})", "invalid contact_group escalations: "},
      {R"({"always_send_clear":"yes"})", "invalid contact_group always_send_clear: yes"},
      {R"({"aggregation_window":4294967296})", "invalid contact_group aggregation_window: 4.294967296e+09"},
      {R"({"reminders":[1e12]})", "invalid contact_group reminders: "},
      {R"({"escalations":[{"after":3000000000},null,null,null,null]})", "invalid contact_group escalations: "},
      {R"({"_cid":12})", "invalid contact_group _cid: 12"},
      {R"({"tags":[1]})", "invalid contact_group tags: [1]"},
      {R"({"contacts":{"users":[{"user":null}]}})", "invalid contact_group users contact user: <nil>"},
      {R"({"contacts":{"external":[{"method":5}]}})", "invalid contact_group external contact method: 5"},
      {R"({"alert_formats":{"long_message":1}})", "invalid contact_group alert_formats: "},
  };
  for (const auto& [body, message] : cases) EXPECT_TRUE(refusal(body).starts_with(message)) << body << " -> " << refusal(body);
  EXPECT_EQ(ContactGroup::FromJSON(json::Value::array()).error().Msg, "unable to decode contact group value from JSON data");
}

TEST(ContactGroupRecord, WritesDeclaredKeyOrder) {
  auto g = read(R"({"name":"<ops>","group_type":"normal","contacts":{"users":[{"user":"/user/3","method":"email"}]},
    "alert_formats":{"short_summary":"s"},"escalations":[null,{"after":600,"contact_group":"/contact_group/2"},null,null,null]})");
  ASSERT_TRUE(g);
  g->CID = "/contact_group/1";
  EXPECT_EQ(json::Write(g->ToJSON()),
            R"({"_cid":"/contact_group/1","alert_formats":{"long_message":null,"long_subject":null,"long_summary":null,)"
            R"("short_message":null,"short_summary":"s"},"contacts":{"external":[],"users":[{"method":"email","user":"/user/3"}]},)"
            R"("escalations":[null,{"after":600,"contact_group":"/contact_group/2"},null,null,null],"name":"\u003cops\u003e",)"
            R"("tags":null,"group_type":"normal"})");
}

// The answers of the routes are written straight from the record: the text is the document's.
TEST(ContactGroupRecord, WritesTheDocumentsTextStraightFromTheRecord) {
  const char* bodies[] = {
      "{}",
      R"({"name":"<ops> & co","group_type":"normal","aggregation_window":300,"always_send_clear":false,
        "contacts":{"users":[{"user":"/user/3","method":"email","_contact_info":"x"},{"method":"sms"}],
                    "external":[{"contact_info":"a@b.io","method":"email"},{"method":"other"},{}]},
        "alert_formats":{"short_summary":"s","long_message":" "},"reminders":[0,5,0,0,1],"tags":["a","",null],
        "escalations":[null,{"after":600,"contact_group":"/contact_group/2"},{},null,null]})",
      R"({"contacts":{},"tags":[],"escalations":null,"reminders":null,"alert_formats":{}})",
      R"({"contacts":{"external":[]},"tags":null,"always_send_clear":true})",
  };
  for (const char* body : bodies) {
    auto g = read(body);
    ASSERT_TRUE(g) << body;
    g->CID = "/contact_group/7";
    g->LastModified = 1700000000;
    g->LastModifiedBy = "/user/1";
    std::string text;
    json::Stream out(text);
    g->WriteJSON(out);
    EXPECT_EQ(text, json::Write(g->ToJSON())) << body;
  }
}

TEST(ContactInfo, NormalisesPerMethod) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http", "https://h/x?format=json", R"({"method":"POST","format":"json","url":"https://h/x?format=json"})"},
      {"http", "https://h/x", R"({"method":"POST","format":"params","url":"https://h/x"})"},
      {"http", "", R"({"method":"POST","format":"params"})"},
      {"opsgenie", R"({"url":"u","method":"GET","extra":1})", R"({"method":"GET","format":"params","url":"u"})"},
      {"pagerduty", "https://pd/hook", R"({"account":"","service_key":"","failover_group":"0","webhook_url":"https://pd/hook"})"},
      {"slack", R"({"team":"t","channel":"#c"})",
       R"({"channel":"#c","team":"t","buttons":"1","username":"Qorvanta","failover_group":"0"})"},
      {"slack", "not json", "not json"},
      {"victorops", "not json", "not json"},
      {"victorops", R"({"api_key":"k","team":"t","info":"2"})",
       R"({"api_key":"k","team":"t","critical":"0","info":"2","warning":"0","failover_group":"0"})"},
      {"email", " a@b ", " a@b "},
  };
  for (const auto& [method, info, want] : cases) EXPECT_EQ(formatContactInfo(method, info), want) << method << " " << info;
}

// The record's checks without a store: failover groups are not looked up.
std::string check(std::string_view text) {
  auto g = read(text);
  EXPECT_TRUE(g) << text;
  if (!g) return "unreadable";
  auto st = g->Validate(request::Context(), nullptr);
  return st ? "" : st.error().Msg;
}

TEST(ContactGroupValidation, MethodsInformationAndGroupTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"contacts":{"external":[{"method":"sms","contact_info":"+1 (555) 123-4567"}]}})", ""},
      {R"({"contacts":{"external":[{"method":"sms","contact_info":"555-1234"}]}})",
       "invalid contact_group external contact_info sms: 555-1234"},
      {R"({"contacts":{"external":[{"method":"email","contact_info":"nobody"}]}})",
       "invalid contact_group external contact_info email: nobody"},
      {R"({"contacts":{"users":[{"method":"email","contact_info":"nobody","user":"/user/1"}]}})", ""},
      {R"({"contacts":{"external":[{"method":"Email","contact_info":"a@b.c"}]}})", "invalid external contact method"},
      {R"({"contacts":{"external":[{"method":"opsgenie","contact_info":"u"}]},"group_type":"opsgenie"})",
       "invalid external contact method"},
      {R"({"contacts":{"users":[{"method":"sms","user":"/usr/1"}]}})", "invalid contact group user contact CID"},
      {R"({"contacts":{"external":[{"method":"http","contact_info":"ht tp://x:y/%zz"}]}})",
       "invalid contact_group external contact_info http url: "},
      {R"({"contacts":{"external":[{"method":"slack","contact_info":"{\"channel\":\"c\",\"team\":\"t\"}"}]},"group_type":"slack"})",
       "invalid contact_group external contact_info slack channel: "},
      {R"({"contacts":{"external":[{"method":"slack","contact_info":"{\"channel\":\"#c\",\"team\":\"t\",\"failover_group\":\"-1\"}"}]},"group_type":"slack"})",
       "invalid contact_group external contact_info slack failover_group: "},
      {R"({"contacts":{"external":[{"method":"victorops","contact_info":"{\"api_key\":\"k\",\"team\":\"t\",\"critical\":\"6\"}"}]},"group_type":"victorops"})",
       "invalid contact_group external contact_info victorops critical: "},
      {R"({"contacts":{"external":[{"method":"slack","contact_info":"{\"channel\":\"#c\",\"team\":\"t\"}"}]}})",
       "invalid contact_group method for group type: normal: slack"},
      {R"({"contacts":{"external":[{"method":"slack","contact_info":"{\"channel\":\"#c\",\"team\":\"t\"}"},{"method":"slack","contact_info":"{\"channel\":\"#d\",\"team\":\"t\"}"}]},"group_type":"slack"})",
       "invalid contact_group external contacts: exactly one slack contact is required for slack contact groups"},
      {R"({"group_type":"slack"})",
       "invalid contact_group external contacts: exactly one slack contact is required for slack contact groups"},
      {R"({"group_type":"Normal"})", "invalid contact_group group_type: Normal"},
      {R"({"group_type":"opsgenie","contacts":{"users":[{"method":"http","user":"/user/1"}]}})",
       "invalid contact_group user contacts: are not allowed for opsgenie contact groups"},
      {R"({"group_type":"pagerduty","escalations":[null,null,{"contact_group":"/contact_group/2","after":600},null,null]})",
       "invalid contact_group escalations: escalations for PagerDuty contact groups are managed through PagerDuty"},
      {R"({"escalations":[{"contact_group":"/group/2"},null,null,null,null]})",
       "invalid contact_group escalation contact_group: /group/2"},
      {R"({"_cid":"/contact_group/x"})", "invalid contact_group _cid: /contact_group/x"},
  };
  // A refusal shows the whole information; the cases name what comes before it.
  for (const auto& [body, want] : cases) {
    const std::string got = check(body);
    EXPECT_TRUE(std::string_view(want).empty() ? got.empty() : got.starts_with(want)) << body << " -> " << got;
  }
}

TEST(ContactGroupValidation, PagerDutyGroupKeepsOnlyItsLongTexts) {
  auto g = read(R"({"group_type":"pagerduty","aggregation_window":300,
    "alert_formats":{"long_message":"m","short_summary":"s","long_subject":"j"},
    "contacts":{"external":[{"method":"pagerduty","contact_info":"{\"account\":\"a\",\"service_key\":\"sk-1\"}"}]}})");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->Validate(request::Context(), nullptr));
  EXPECT_EQ(g->AggregationWindow, 0);
  EXPECT_EQ(g->AlertFormats->LongMessage, "m");
  EXPECT_FALSE(g->AlertFormats->ShortSummary);
  EXPECT_FALSE(g->AlertFormats->LongSubject);
}

TEST(ContactGroupValidation, SecretsAreMaskedInRefusals) {
  const std::string msg = check(
      R"({"group_type":"pagerduty","contacts":{"external":[{"method":"pagerduty","contact_info":"{\"account\":\"\",\"service_key\":\"sk-secret\"}"}]}})");
  EXPECT_NE(msg.find("pagerduty account"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("sk-secret"), std::string::npos) << msg;
  EXPECT_NE(msg.find("[REDACTED]"), std::string::npos) << msg;
  const std::string vo = check(
      R"({"group_type":"victorops","contacts":{"external":[{"method":"victorops","contact_info":"{\"api_key\":\"vo-secret\",\"team\":\"\"}"}]}})");
  EXPECT_EQ(vo.find("vo-secret"), std::string::npos) << vo;
}

TEST(URLReference, AcceptsReferencesAndRefusesMalformedOnes) {
  for (const char* ok : {"", "https://h.example:8443/p?q=%zz#f", "/relative/p", "p?x", "//host/p", "http://[::1]:80/",
                         "mailto:a@b", "https://user:pw@h/p"}) {
    EXPECT_TRUE(toolkit::ParseURLReference(ok)) << ok;
  }
  for (const char* bad : {":x", "https://h:port/", "https://h/%zz", "http://h\x01/", "http://a b/",
                          "http://[::1/", "1http:x"}) {
    EXPECT_FALSE(toolkit::ParseURLReference(bad)) << bad;
  }
}

}  // namespace
}  // namespace dravik::contact_group
