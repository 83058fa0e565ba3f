// The API records: the widget's reader and writer, its metric references, the JSON forms and the
// conversions' refusals.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "custom_dashboard/dashboard.h"
#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/written_config.h"
#include "custom_dashboard/user_default.h"
#include "custom_dashboard/user_favorite.h"
#include "custom_dashboard/widget.h"

namespace dravik::custom_dashboard {
namespace {

// Checks, without a database, how the dashboard records are read from JSON, written back and
// converted to stored rows. The tests parse a text with Doc or fill a record by hand, then compare
// the output byte for byte or the refusal by its message. Much of it concerns the widget, whose
// configuration can be decoded once and its written form kept; streaming that form must give the
// same text and the same failures as building a document through ToJSON. Doc marks unreadable text
// as a test failure but still returns a default value, so the calling test runs on.
json::Value Doc(const std::string& text) {
  auto doc = json::ReadAll(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc.value_or(json::Value());
}

TEST(WidgetRecord, ReaderSortsAndNamesTheWidget) {
  // The widget starts without a "_cid" and the body has no "widget_uuid", so the reader has to
  // make up an id.
  Widget w;
  auto st = w.UnmarshalJSON(Doc(R"({"z":[{"b":1,"a":2.50}],"widget_type":"chart","custom_dashboard_uuid":"d",
                                    "big":1e3,"html":"<a&b>"})"));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Asserted before the substr below, which throws if the text is shorter than the prefix.
  ASSERT_TRUE(w.CID.starts_with(kWidgetPrefix));
  std::string uuid = w.CID.substr(kWidgetPrefix.size());
  EXPECT_TRUE(db::IsUUID(uuid));
  EXPECT_EQ(w.WidgetType, "chart");
  EXPECT_EQ(w.CustomDashboard, "/custom_dashboard/d");
  // Config is the normalised text, not the input: keys sorted at each depth, 1e3 written as 1000,
  // 2.50 as 2.5, and <, > and & escaped. The made-up id is put in as "widget_uuid" and must equal
  // the one in the CID.
  EXPECT_EQ(*w.Config, R"({"big":1000,"custom_dashboard_uuid":"d","html":"\u003ca\u0026b\u003e","widget_type":"chart",)"
                       R"("widget_uuid":")" + uuid + R"(","z":[{"a":2.5,"b":1}]})");
  EXPECT_EQ(w.MarshalJSON().value_or(""), *w.Config);

  // Without a "widget_uuid" string the "_cid" names it; a given one is kept as written.
  Widget update;
  update.CID = "/custom_dashboard/widget/ABC";
  // The 7 is not a string, so it is replaced by the id from the CID, which need not be a real UUID
  // at this stage. An empty widget_type passes the reader, since it only asks for a string.
  ASSERT_TRUE(update.UnmarshalJSON(Doc(R"({"widget_uuid":7,"widget_type":"","custom_dashboard_uuid":"d"})")));
  EXPECT_EQ(update.CID, "/custom_dashboard/widget/ABC");
  EXPECT_EQ(*update.Config, R"({"custom_dashboard_uuid":"d","widget_type":"","widget_uuid":"ABC"})");
  Widget given;
  given.CID = "/custom_dashboard/widget/other";
  // When body and CID disagree, the body wins and the CID is rewritten to match it.
  ASSERT_TRUE(given.UnmarshalJSON(Doc(R"({"widget_uuid":"mine","widget_type":"t","custom_dashboard_uuid":"d"})")));
  EXPECT_EQ(given.CID, "/custom_dashboard/widget/mine");
}

TEST(WidgetRecord, ReaderRefusals) {
  struct Case {
    std::string body, message;
    // True where IsDecodeFailure must recognise the error. A missing or mistyped property is not a
    // decode failure, while a document that is no object is.
    bool decoder;
  } cases[] = {
      {R"({"custom_dashboard_uuid":"d"})", "widget config does not contain widget_type property", false},
      {R"({"widget_type":5,"custom_dashboard_uuid":"d"})", "widget config does not contain widget_type property", false},
      {R"({"widget_type":"t"})", "widget config does not contain custom_dashboard_uuid property", false},
      {R"({"widget_type":"t","custom_dashboard_uuid":null})",
       "widget config does not contain custom_dashboard_uuid property", false},
      {R"([1])", "cannot read array into a widget configuration", true},
  };
  for (const auto& c : cases) {
    Widget w;
    auto st = w.UnmarshalJSON(Doc(c.body));
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().Msg, c.message);
    // Both kinds of refusal carry the same code name, so callers can tell them apart only through
    // IsDecodeFailure.
    EXPECT_EQ(st.error().CodeName, "InvalidValue");
    EXPECT_EQ(IsDecodeFailure(st.error()), c.decoder) << c.body;
  }
  Widget none;
  // An unset configuration and a truncated one are refused with different messages.
  EXPECT_EQ(none.MarshalJSON().error().Msg, "widget must contain a config value");
  none.Config = "{\"a\":";
  EXPECT_EQ(none.MarshalJSON().error().Msg, "unable to decode widget config JSON");
}

TEST(WidgetRecord, MetricReferences) {
  // An empty message means the references must be read. A missing or non-array "metrics" gives no
  // references and no error, but one bad entry fails the whole list, even after good ones. Repeats
  // are kept in order, and text after the closing brace is ignored.
  struct Case {
    std::string config;
    std::vector<std::string> uuids;
    std::string message;
  } cases[] = {
      {"", {}, ""},
      {"null", {}, ""},
      {R"({"metrics":{"metric_key":"a"}})", {}, ""},
      {R"({"metrics":[{"metric_key":"a"},{"metric_key":"b"},{"metric_key":"a"}]} trailing)", {"a", "b", "a"}, ""},
      {R"({"metrics":[{"metric_key":"a"},3]})", {}, "widget configuration contains invalid metrics value"},
      {R"({"metrics":[{"key":"a"}]})", {}, "widget configuration contains invalid metric_key value"},
      {R"({"metrics":[{"metric_key":1}]})", {}, "widget configuration contains invalid metric_key value"},
      {R"(["x"])", {}, "unable to decode widget configuration"},
      // Texts in the written form, read without a document.
      {R"({"a":[{"metric_key":"x"}],"metrics":[{"metric_key":"a"},{"b":[1],"metric_key":"b","z":{}}],"w":"c"})",
       {"a", "b"}, ""},
      {R"({"metrics":[]})", {}, ""},
      {R"({"metrics":"a"})", {}, ""},
      {R"({"metrics":[{"metric_key":"a"},{"metric_key":null}]})", {}, "widget configuration contains invalid metric_key value"},
      {R"({"metrics":[{"metric_key":"a"},[]]})", {}, "widget configuration contains invalid metrics value"},
      {R"({"metrics":[{"metric_key":"a\u0062"}]})", {"ab"}, ""},
  };
  for (const auto& c : cases) {
    Widget w;
    w.Config = c.config;
    // The decoding that keeps the written form gives the same references and refusals.
    auto decoded = Widget(w).DecodeMetricQueryUUIDs();
    // Runs on w itself. The decoding above worked on a copy, so nothing it kept can influence this
    // answer.
    auto uuids = w.GetMetricQueryUUIDs();
    if (c.message.empty()) {
      ASSERT_TRUE(uuids.has_value()) << c.config << ": " << uuids.error().Text();
      EXPECT_EQ(*uuids, c.uuids) << c.config;
      ASSERT_TRUE(decoded.has_value()) << c.config << ": " << decoded.error().Text();
      EXPECT_EQ(*decoded, c.uuids) << c.config;
    } else {
      ASSERT_FALSE(uuids.has_value()) << c.config;
      EXPECT_EQ(uuids.error().Msg, c.message) << c.config;
      ASSERT_FALSE(decoded.has_value()) << c.config;
      // The whole error text is compared, not just the message, so the two ways must agree on the
      // rest of the error as well.
      EXPECT_EQ(decoded.error().Text(), uuids.error().Text()) << c.config;
    }
  }
}

TEST(WidgetRecord, KeptWrittenFormIsToJSONsText) {
  // Besides ordinary objects this has numbers out of range, repeated keys, trailing text, invalid
  // UTF-8 and brackets nested 70 deep. The two texts with a zero byte pass their length, 8 and 9
  // bytes, because building a string from a plain literal would stop at that byte.
  const std::string configs[] = {
      "null", "{}", " {\"b\":{\"y\":[],\"x\":{}},\"a\":[3,{\"d\":1,\"c\":2}]} ",
      R"({"n":[0,-0,1,-1,2.50,1e3,1e-7,1e21,123456789012345678,18446744073709551615,-9223372036854775808,0.1]})",
      R"({"big":1e400})", R"({"big":[-1e309]})",
      R"({"t":"<&>\u2028\u0001\"\\","é":true,"e":false,"E":null,"":"empty key","a\u0000":1})",
      R"({"a":1,"a":{"z":2,"y":3}})", R"({"a":1} trailing)", "{\"bad\":\"\xff\"}", "[1]", "\"text\"", "{",
      R"({"metrics":[{"metric_key":"a","z":1}],"widget_type":"chart"})",
      // Texts that are their own written form, and ones a byte away from it.
      R"({"":0,"a":[1,2.5,-3,0.1,1e+21,1e-7,123456789012345680,true,false,null,"s",{},[]],"b":{"c":{"d":"e"}}})",
      R"({"n":-0})", R"({"n":-0.0})", R"({"n":1.0})", R"({"n":1E+21})", R"({"n":1e21})", R"({"n":100})",
      R"({"n":1e2})", R"({"n":123456789012345678})", R"({"n":-1e-7})", R"({"n":00})", R"({"n":1.})",
      R"({"b":1,"a":2})", R"({"a":1,"a":1})", R"({"ab":1,"a":2})", R"({"a":"<"})", R"({"a":"\u0041"})",
      "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"\x7f\"}", R"({"a": 1})", R"({"a":1} )", R"({"a":1}x)", R"({"a":tru})",
      R"({"a":[1,]})", R"({"a":{"b":1,}})", R"({"a":"x)", std::string("{\"a\":1}\0", 8), std::string("{\"a\":\"\0\"}", 9),
      std::string(70, '[') + std::string(70, ']'), "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}",
  };
  for (const auto& config : configs) {
    Widget w;
    w.Config = config;
    // Has to run first, since it fills what Written returns. The references may be refused while
    // the written form is still kept; the two outcomes are separate.
    auto refs = w.DecodeMetricQueryUUIDs();
    auto value = w.ToJSON();
    // Kept exactly when ToJSON writes, and then its text.
    ASSERT_EQ(w.Written() != nullptr, value.has_value()) << config;
    if (value) {
      EXPECT_EQ(*w.Written(), json::Write(*value)) << config;
    }
    // A text read without a document is its own written form.
    if (detail::WrittenFormReferences(config)) {
      ASSERT_TRUE(value.has_value()) << config;
      EXPECT_EQ(config, json::Write(*value));
    }
    // The kept text holds one of the two escapings, so for a configuration with "<" the writer
    // cannot simply copy it under both settings.
    for (bool escapeHTML : {true, false}) {
      std::string written;
      json::Stream out(written, escapeHTML);
      auto st = w.WriteJSON(out);
      // On failure only the status is compared; whatever was already put into the output is left
      // unchecked.
      ASSERT_EQ(st.has_value(), value.has_value()) << config;
      if (value) {
        EXPECT_EQ(written, json::Write(*value, {.escapeHTML = escapeHTML})) << config;
      }
    }
  }
  // Keeps the check above from being empty: a quick reader that turned down everything would pass
  // it, so these two texts must be accepted.
  for (const char* written : {"{}", R"({"":0,"a":[1,2.5,-3,1e+21,1e-7,true,null,"s",{},[]],"b":{"c":{"d":"e"}}})"}) {
    EXPECT_TRUE(detail::WrittenFormReferences(written).has_value()) << written;
  }
  // A changed configuration is decoded again.
  Widget w;
  w.Config = R"({"b":1,"a":2})";
  ASSERT_TRUE(w.DecodeMetricQueryUUIDs().has_value());
  w.Config = "[";
  ASSERT_FALSE(w.DecodeMetricQueryUUIDs().has_value());
  // After the failed decoding the form kept from the earlier configuration must be gone, or the
  // widget would be written with its old content.
  EXPECT_EQ(w.Written(), nullptr);
}

TEST(UUIDText, CanonicalForms) {
  const std::string canonical = "0a1b2c3d-0000-4000-8000-00000000000f";
  // No value means the text is refused. Upper case, braces, the urn prefix and missing hyphens all
  // lead to the same canonical text. One refused case has the right length of 36 but a digit where
  // the last hyphen belongs, so checking the length is not enough.
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  } cases[] = {
      {canonical, canonical},
      {"0A1B2C3D-0000-4000-8000-00000000000F", canonical},
      {"{0a1b2c3d-0000-4000-8000-00000000000f}", canonical},
      {"urn:uuid:0a1b2c3d-0000-4000-8000-00000000000f", canonical},
      {"0a1b2c3d00004000800000000000000f", canonical},
      {"-a1b2c3d-0000-4000-8000-00000000000f", std::nullopt},
      {"0a1b2c3d-0000-4000-8000-00000000000-", std::nullopt},
      {"0a1b2c3d-0000-4000-8000-00000000000g", std::nullopt},
      {"0a1b2c3d-0000-4000-8000-00000000000\xff", std::nullopt},
      {"0a1b2c3d-0000-4000-8000000000000000f", std::nullopt},
      {"", std::nullopt},
  };
  std::vector<std::string> texts;
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    EXPECT_EQ(db::CanonicalUUID(c.text), c.canonical) << c.text;
    std::string text = c.text;
    // Rewrites its argument in place and tells whether it could. A refused text must be left
    // exactly as it was, which the next check covers through value_or.
    EXPECT_EQ(db::MakeCanonicalUUID(text), c.canonical.has_value()) << c.text;
    EXPECT_EQ(text, c.canonical.value_or(c.text)) << c.text;
    texts.push_back(c.text);
    if (c.canonical) kept.push_back(*c.canonical);
  }
  // The list form drops refused texts silently and keeps order and repeats: 11 texts go in and
  // five equal ones come out. A caller cannot tell from the result which texts were dropped.
  EXPECT_EQ(db::CanonicalUUIDs(texts), kept);
}

TEST(WidgetRecord, Conversions) {
  Widget w;
  // Braces, upper case and, in the next line, missing hyphens are accepted after the path prefix
  // and normalised by the conversion.
  w.CID = "/custom_dashboard/widget/{1A1B2C3D-0000-4000-8000-000000000001}";
  w.CustomDashboard = "/custom_dashboard/0A1B2C3D000040008000000000000001";
  auto stored = widgetToDB(w);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->WidgetUUID, "1a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_EQ(stored->CustomDashboardUUID, "0a1b2c3d-0000-4000-8000-000000000001");
  w.CID = "/custom_dashboard/widget/xyz";
  EXPECT_EQ(widgetToDB(w).error().Msg, "invalid widget cid: /custom_dashboard/widget/xyz");
  // An empty CID is allowed, so the conversion gets as far as the dashboard path and refuses that
  // instead.
  w.CID = "";
  w.CustomDashboard = "/custom_dashboard/d";
  EXPECT_EQ(widgetToDB(w).error().Msg, "invalid widget custom_dashboard: /custom_dashboard/d");
  // Removes the bad path so that the type is what gets refused; a single space counts as blank.
  w.CustomDashboard.reset();
  w.WidgetType = " ";
  EXPECT_EQ(w.Validate().error().Msg, "invalid widget widget_type: must not be blank");
}

TEST(DashboardRecord, JSONFormAndConversion) {
  CustomDashboard d;
  d.CID = "/custom_dashboard/x";
  d.AccountID = 7;
  d.Title = "t";
  // Unset fields are written as null rather than left out, and the account id, though set to 7,
  // does not appear at all.
  EXPECT_EQ(json::Write(d.ToJSON().value()),
            R"({"_cid":"/custom_dashboard/x","_created":null,"_created_by":null,"_last_modified":null,)"
            R"("_last_modified_by":null,"_metrics":null,"_widgets":null,"active":null,"private":null,)"
            R"("options":null,"tabs":null,"title":"t"})");
  EXPECT_EQ(customDashboardToDB(d).error().Msg, "invalid custom_dashboard cid: /custom_dashboard/x");
  d.Title = "";
  d.CID = "";
  EXPECT_EQ(d.Validate().error().Msg, "invalid custom_dashboard title: must not be blank");

  // A refusal from a nested widget comes out of the dashboard's reader with its message unchanged.
  // The null "active" before it is no error.
  auto read = CustomDashboard::FromJSON(Doc(R"({"title":"a","active":null,"_widgets":[{"widget_type":"t"}]})"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Msg, "widget config does not contain custom_dashboard_uuid property");
  // A wrong JSON type in a field of the dashboard itself counts as a decode failure.
  auto wrong = CustomDashboard::FromJSON(Doc(R"({"title":5})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(IsDecodeFailure(wrong.error()));
}

TEST(DashboardRecord, WrittenTextIsTheDocumentsText) {
  // Puts the characters that need care when written into one string: HTML signs, a line separator,
  // a quote, a backslash, a control byte and a byte that is not valid UTF-8.
  const std::string odd = "<&>\u2028\"\\\x01\xff";
  // Query is set but empty and Shared is set but false, so a writer that mistakes such values for
  // unset ones would print null and be caught. The default MetricQuery in the dashboard covers the
  // fields that really are unset.
  MetricQuery full{.QueryUUID = odd, .LastModified = -5, .LastModifiedBy = odd, .ZELK = odd, .Query = "",
                   .Shared = false, .Stream = true, .Title = odd, .Transform = "average", .Units = odd};
  Widget widget;
  widget.Config = R"({"b":[1,2.5,null,{"z":"<\u2028>"}],"a":"x"})";
  Widget nullConfig;
  // A configuration that is the JSON text null is set and can be written, unlike one that is
  // unset.
  nullConfig.Config = "null";
  CustomDashboard d{.CID = odd, .Created = 1, .CreatedBy = "/user/1", .LastModified = 0, .Metrics = {full, MetricQuery{}},
                    .Widgets = {widget, nullConfig}, .Active = true, .Private = false, .Options = odd, .Title = ""};
  // Widgets decoded by the service are written from their kept text.
  CustomDashboard decoded = d;
  for (auto& w : decoded.Widgets) ASSERT_TRUE(w.DecodeMetricQueryUUIDs().has_value());
  // Three states go through the same comparison: a dashboard with nothing set, one whose widgets
  // were never decoded and one whose widgets have their written form kept.
  for (const auto& record : {CustomDashboard{}, d, decoded}) {
    std::string text;
    json::Stream out(text);
    ASSERT_TRUE(record.WriteJSON(out).has_value());
    EXPECT_EQ(text, json::Write(record.ToJSON().value()));
  }
  // A widget that cannot be written fails the dashboard as ToJSON does.
  Widget broken;
  broken.Config = "[";
  // Added last, after widgets that can be written, so the streaming writer must still report the
  // failure after it has already produced output.
  d.Widgets.push_back(broken);
  std::string text;
  json::Stream out(text);
  auto st = d.WriteJSON(out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), d.ToJSON().error().Text());
}

TEST(MetricQueryRecord, JSONForm) {
  db::MetricQuery stored{.QueryUUID = "q", .AccountID = 3, .LastModifiedBy = 10, .LastModifiedOn = 5,
                         .Transform = "average", .IsShared = true};
  // The numeric user becomes a path, 10 giving "/user/10". The account id is not written, so a
  // reader of this JSON cannot learn the owner from it.
  EXPECT_EQ(json::Write(metricQueryFromDB(stored).ToJSON()),
            R"({"query_uuid":"q","_last_modified":5,"_last_modified_by":"/user/10","zelk":null,"query":null,)"
            R"("shared":true,"stream":null,"title":null,"transform":"average","units":null})");
  // A string is not converted to a boolean; the record is refused.
  auto read = MetricQuery::FromJSON(Doc(R"({"query_uuid":"u","shared":"yes"})"));
  ASSERT_FALSE(read.has_value());
  MetricQuery bad;
  bad.QueryUUID = "nope";
  // The reader takes any string as the id, and it is the conversion to the stored record that
  // demands a UUID.
  EXPECT_EQ(metricQueryToDB(bad).error().Msg, "invalid metric_query query_uuid: nope");
}

TEST(PreferenceRecords, Validation) {
  const std::string uuid = "0a1b2c3d-0000-4000-8000-000000000001";
  // An empty message marks a record that must pass. User 99999999999 is refused because it does
  // not fit 32 bits, whose largest signed value is 2147483647, while "+10" is read as 10.
  // Dashboard types are compared with their case, so "Custom" is refused.
  struct DefaultCase {
    UserDefault record;
    std::string message;
  } defaults[] = {
      {{"/user/", uuid, "custom"}, "invalid dashboard_user_default user: /user/"},
      {{"/usr/10", uuid, "custom"}, "invalid dashboard_user_default user: /usr/10"},
      {{"/user/99999999999", uuid, "custom"}, "invalid dashboard_user_default user: /user/99999999999"},
      {{"/user/10", "x", "custom"}, "invalid dashboard_user_default dashboard_uuid: x"},
      {{"/user/10", uuid, "Custom"}, "invalid dashboard_user_default dashboard_type: Custom"},
      {{"/user/+10", uuid, "legacy"}, ""},
  };
  for (const auto& c : defaults) {
    auto st = c.record.Validate();
    EXPECT_EQ(st ? "" : st.error().Msg, c.message);
  }
  // 0 and negative users pass the API check and fail the stored record's.
  auto zero = userDefaultToDB({"/user/0", uuid, "custom"}, 1);
  ASSERT_TRUE(zero.has_value());
  // The conversion lets this user through, so whoever stores the record has to run its own
  // Validate as well.
  EXPECT_EQ(zero->Validate().error().Msg, "invalid dashboard_user_default user_id: 0");

  // A favorite names exactly one target: none is refused, and so is each pair. The forms differ by
  // target: a custom dashboard needs its path, so the bare UUID is refused, whereas a check is
  // given as a bare UUID and a legacy dashboard may be a plain number.
  struct FavoriteCase {
    UserFavorite record;
    std::string message;
  } favorites[] = {
      {{.User = "/user/1"},
       "invalid user_favorite custom_dashboard: and service_dashboard_check_uuid and dashboard cannot all be null"},
      {{.CustomDashboard = uuid, .User = "/user/1"}, "invalid user_favorite custom_dashboard: " + uuid},
      {{.Dashboard = "/dashboard/3", .CustomDashboard = "/custom_dashboard/" + uuid, .User = "/user/1"},
       "invalid custom_dashboard_user_favorite dashboard: and custom_dashboard must not both be set"},
      {{.CustomDashboard = "/custom_dashboard/" + uuid, .ServiceDashboardCheckUUID = uuid, .User = "/user/1"},
       "invalid custom_dashboard_user_favorite service_dashboard_check_uuid: and custom_dashboard must not both be set"},
      {{.Dashboard = "x", .User = "/user/1"}, "invalid user_favorite dashboard: x"},
      {{.Dashboard = "3", .ServiceDashboardCheckUUID = uuid, .User = "/user/1"},
       "invalid custom_dashboard_user_favorite service_dashboard_check_uuid: and dashboard must not both be set"},
      {{.ServiceDashboardCheckUUID = "c", .User = "/user/1"}, "invalid user_favorite service_dashboard_check_uuid: c"},
      {{.Dashboard = "3", .User = "me"}, "invalid user_favorite user: me"},
      {{.Dashboard = "3", .User = "/user/1"}, ""},
  };
  for (const auto& c : favorites) {
    auto st = c.record.Validate();
    EXPECT_EQ(st ? "" : st.error().Msg, c.message);
  }
  // The braces are accepted on the way in and lost in the conversion, so the path written back is
  // not the one that was given.
  UserFavorite f{.CustomDashboard = "/custom_dashboard/{" + uuid + "}", .User = "/user/4"};
  auto stored = userFavoriteToDB(f);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->CustomDashboardUUID, uuid);
  // Targets that are unset are left out of this form, unlike the dashboard and metric query
  // records, which write them as null.
  EXPECT_EQ(json::Write(userFavoriteFromDB(*stored).ToJSON()),
            R"({"custom_dashboard":"/custom_dashboard/)" + uuid + R"(","user":"/user/4"})");
}

}  // namespace
}  // namespace dravik::custom_dashboard
