// The alert record of the API: written from a stored row with its link, rule words and maintenance
// marks, and read from a request body, of which only the id and the comment count.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "config/keys_auth.h"
#include "toolkit/parse_number.h"

namespace dravik::alert {
namespace {

// Maps between three forms of an alert: the database row, the API record and JSON. On the way out,
// a MaintenanceMarks built once from the account's windows and a clock value is handed with each
// row to alertFromDB, whose record is then rendered by ToJSON or WriteJSON. On the way in,
// FromJSON checks the types of the known members against a table before it builds a record, and
// alertToDB turns the id text back into a number. The two JSON writers and the member table each
// spell out the member names, so a new member has to be added to all three.
struct RuleWord {
  std::string_view stored;
  std::string_view criteria;
};
// The two vocabularies overlap: "match" is the API word for the stored "exact_match" but is itself
// a stored word meaning "contains". A rule must therefore be translated exactly once; a second
// pass would turn "exact_match" into "contains".
constexpr std::array<RuleWord, 10> kRuleWords = {{
    {"exact_match", "match"},
    {"not_exact_match", "does not match"},
    {"match", "contains"},
    {"not_match", "does not contain"},
    {"onchange", "on change"},
    {"numeric_eq", "equals"},
    {"numeric_neq", "does not equal"},
    {"numeric_min", "min value"},
    {"numeric_max", "max value"},
    {"absence", "on absence"},
}};

std::string criteriaWords(const std::string& rule) {
  for (const auto& w : kRuleWords)
    if (w.stored == rule) return std::string(w.criteria);
  // A stored rule that the table lacks goes out unchanged instead of failing the record.
  return rule;
}

// Folds only the letters A to Z, independent of locale; other bytes must match exactly. Texts of
// different length are unequal, as std::ranges::equal compares the lengths too.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The web domain wins over the login domain: the first puts the account into the host name, the
// second into the path. With neither set the result is empty, not a relative path. It reads
// AccountURL and CaseID, so it needs a row that still holds its texts.
std::string alertURL(const db::Alert& row, const AlertLinks& links) {
  std::string base;
  if (!links.WebDomain.empty()) {
    base = "https://" + row.AccountURL + "." + links.WebDomain;
  } else if (!links.WebLoginDomain.empty()) {
    base = "https://" + links.WebLoginDomain + "/account/" + row.AccountURL;
  } else {
    return "";
  }
  return base + "/fault-detection/alerts/" + std::to_string(row.CaseID);
}

// Gives null for an absent value, so the member stays in the object. Members that should vanish
// when absent are guarded with an if by the writers instead.
json::Value optional(const auto& value) { return value ? json::Value(*value) : json::Value(); }

// The kind of value each member of the record holds, for reading a body.
enum class Kind { Text, Integer, TextList, Rule };
struct Member {
  std::string_view key;
  Kind kind;
};
// The size is written out, so it has to grow with the list: too small does not compile, too large
// leaves entries with an empty key.
constexpr std::array<Member, 23> kMembers = {{
    {"_cid", Kind::Text},           {"_acknowledgement", Kind::Text},
    {"_alert_url", Kind::Text},     {"_broker", Kind::Text},
    {"_canonical_metric_name", Kind::Text}, {"_check", Kind::Text},
    {"_check_name", Kind::Text},    {"_check_target", Kind::Text},
    {"_check_module", Kind::Text},  {"_cleared_on", Kind::Integer},
    {"_cleared_value", Kind::Text}, {"_maintenance", Kind::TextList},
    {"_metric_link", Kind::Text},   {"_metric_name", Kind::Text},
    {"_metric_notes", Kind::Text},  {"_occurred_on", Kind::Integer},
    {"_rule", Kind::Rule},          {"_rule_set", Kind::Text},
    {"_severity", Kind::Integer},   {"_signature", Kind::Text},
    {"_tags", Kind::TextList},      {"_value", Kind::Text},
    {"comment", Kind::Text},
}};

bool fits(const json::Value& v, Kind kind) {
  // Null fits every kind, so code that reads a member after this check must still test for the
  // type it wants.
  if (v.is_null()) return true;
  switch (kind) {
    case Kind::Text:
      return v.is_string();
    case Kind::Integer:
      return v.is_number();
    case Kind::TextList:
      if (!v.is_array()) return false;
      // List elements may be null as well as strings; one element of another type rejects the
      // whole list.
      for (const auto& e : v)
        if (!e.is_string() && !e.is_null()) return false;
      return true;
    case Kind::Rule:
      if (!v.is_object()) return false;
      // Only these two members of a rule are looked at, and either may be missing or null; other
      // members pass unchecked.
      for (const char* key : {"criteria", "value"}) {
        auto it = v.find(key);
        if (it != v.end() && !it->is_string() && !it->is_null()) return false;
      }
      return true;
  }
  return false;
}

std::string_view kindName(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

}  // namespace

// An absent part is left out rather than written as null, so a rule with neither part becomes an
// empty object.
json::Value AlertRule::ToJSON() const {
  json::Value out = json::Value::object();
  if (Criteria) out["criteria"] = *Criteria;
  if (Value) out["value"] = *Value;
  return out;
}

void AlertRule::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  if (Criteria) out.Key("criteria").Text(*Criteria);
  if (Value) out.Key("value").Text(*Value);
  out.EndObject();
}

// Must name the same members under the same conditions as WriteJSON, which produces the record
// without building a tree first.
json::Value Alert::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["_acknowledgement"] = optional(AcknowledgementCID);
  out["_alert_url"] = AlertURL;
  out["_broker"] = BrokerCID;
  out["_canonical_metric_name"] = CanonicalMetricName;
  out["_check"] = CheckCID;
  out["_check_name"] = CheckName;
  out["_check_target"] = CheckTarget;
  out["_check_module"] = CheckModule;
  out["_cleared_on"] = optional(ClearedOn);
  out["_cleared_value"] = optional(ClearedValue);
  out["_maintenance"] = optional(Maintenance);
  out["_metric_link"] = optional(MetricLinkURL);
  out["_metric_name"] = MetricName;
  out["_metric_notes"] = optional(MetricNotes);
  out["_occurred_on"] = OccurredOn;
  // The rule and the comment are dropped when absent, unlike the optional members above, which
  // appear as null.
  if (Rule) out["_rule"] = Rule->ToJSON();
  out["_rule_set"] = RuleSetCID;
  out["_severity"] = Severity;
  out["_signature"] = Signature;
  out["_tags"] = Tags;
  out["_value"] = Value;
  if (Comment) out["comment"] = *Comment;
  return out;
}

void Alert::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  out.Key("_cid").Text(CID);
  out.Key("_acknowledgement").Optional(AcknowledgementCID);
  out.Key("_alert_url").Text(AlertURL);
  out.Key("_broker").Text(BrokerCID);
  out.Key("_canonical_metric_name").Text(CanonicalMetricName);
  out.Key("_check").Text(CheckCID);
  out.Key("_check_name").Text(CheckName);
  out.Key("_check_target").Text(CheckTarget);
  out.Key("_check_module").Text(CheckModule);
  out.Key("_cleared_on").Optional(ClearedOn);
  out.Key("_cleared_value").Optional(ClearedValue);
  out.Key("_maintenance").Optional(Maintenance);
  out.Key("_metric_link").Optional(MetricLinkURL);
  out.Key("_metric_name").Text(MetricName);
  out.Key("_metric_notes").Optional(MetricNotes);
  out.Key("_occurred_on").Integer(OccurredOn);
  // Key returns the stream positioned after "_rule", so the rule's own object becomes that
  // member's value.
  if (Rule) Rule->WriteJSON(out.Key("_rule"));
  out.Key("_rule_set").Text(RuleSetCID);
  out.Key("_severity").Integer(Severity);
  out.Key("_signature").Text(Signature);
  out.Key("_tags").Texts(Tags);
  out.Key("_value").Text(Value);
  if (Comment) out.Key("comment").Text(*Comment);
  out.EndObject();
}

// Checks all known members before taking any, so a wrong type fails the body even in a member that
// is then ignored: a "_severity" of "high" gives "cannot read string into alert field _severity".
// Unknown members are skipped without error.
std::expected<Alert, std::string> Alert::FromJSON(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("cannot read ") + std::string(kindName(value)) + " into an alert");
  for (const auto& member : kMembers) {
    auto it = value.find(member.key);
    if (it == value.end() || fits(*it, member.kind)) continue;
    return std::unexpected("cannot read " + std::string(kindName(*it)) + " into alert field " + std::string(member.key));
  }
  Alert out;
  // The string test is still needed because null passed the check above; a null id leaves CID at
  // its default, and a null comment leaves Comment absent.
  if (auto it = value.find("_cid"); it != value.end() && it->is_string()) out.CID = it->get<std::string>();
  if (auto it = value.find("comment"); it != value.end() && it->is_string()) out.Comment = it->get<std::string>();
  return out;
}

// Converts the windows once and keeps one clock value, so that all rows marked through this object
// are judged at the same moment.
MaintenanceMarks::MaintenanceMarks(const std::vector<db::Maintenance>& windows, std::int64_t now) : now_(now) {
  windows_.reserve(windows.size());
  for (const auto& w : windows) windows_.push_back(db::MaintenanceWindow::Of(w));
}

// An open alert needs a window that is active and running now, with the stop excluded. A cleared
// alert needs one that overlaps its lifetime, whatever the Active flag says now. For an alert from
// 100 to 200, a window from 150 to 300 counts, while one from 50 to 100 does not, since 100 < 100
// is false.
bool MaintenanceMarks::inEffect(const db::Alert& row, const db::MaintenanceWindow& w) const {
  if (!row.ClearedOn) return w.Active && w.StartOn <= now_ && w.StopOn > now_;
  return w.StartOn <= *row.ClearedOn && row.OccurredOn < w.StopOn;
}

// Returns one path for each matching window, in window order. No account ids are compared here, so
// the windows must belong to the row's own account; an account-wide window applies to whatever row
// it is given.
std::optional<std::vector<std::string>> MaintenanceMarks::For(const db::Alert& row) const {
  using Kind = db::MaintenanceWindow::Kind;
  std::vector<std::string> marks;
  for (const auto& w : windows_) {
    if (!inEffect(row, w) || !w.HasSeverity(row.Priority)) continue;
    bool applies = false;
    switch (w.ItemKind) {
      case Kind::Host:
        applies = row.CheckTarget && equalsIgnoreCase(*row.CheckTarget, w.HostItem);
        break;
      case Kind::Check:
        applies = w.ItemID && row.CheckID && *w.ItemID == *row.CheckID;
        break;
      case Kind::Metric:
        // An EventCriteriaID of 0 stands for no rule set, as it does in alertFromDB, and so never
        // matches a window.
        applies = w.ItemID && row.EventCriteriaID != 0 && *w.ItemID == row.EventCriteriaID;
        break;
      case Kind::Account:
        applies = true;
        break;
      case Kind::Other:
        break;
    }
    if (applies) marks.push_back("/maintenance/" + std::to_string(w.MaintenanceID));
  }
  // Absent rather than an empty list, which makes the record's "_maintenance" null.
  if (marks.empty()) return std::nullopt;
  return marks;
}

// Converts all windows again on each call. For many rows, build one MaintenanceMarks and use the
// other overload.
Alert alertFromDB(db::Alert row, const std::vector<db::Maintenance>& windows, std::int64_t now) {
  return alertFromDB(std::move(row), MaintenanceMarks(windows, now));
}

AlertLinks AlertLinks::FromSettings() {
  AlertLinks links{.WebDomain = config::WebDomain()};
  // Looked up only when needed, since alertURL ignores the login domain once a web domain is set.
  if (links.WebDomain.empty()) links.WebLoginDomain = config::WebLoginDomain();
  return links;
}

Alert alertFromDB(db::Alert row, const MaintenanceMarks& marks, const AlertLinks& links) {
  Alert a;
  // Marked first: the row's texts move into the record below.
  a.Maintenance = marks.For(row);
  a.CID = "/alert/" + std::to_string(row.CaseID);
  if (row.AckID) a.AcknowledgementCID = "/acknowledgement/" + std::to_string(*row.AckID);
  // Like the marks, the link is built while the row is still whole.
  a.AlertURL = alertURL(row, links);
  if (row.TavoGroupID) a.BrokerCID = "/broker/" + std::to_string(*row.TavoGroupID);
  if (row.Signature) {
    a.Signature = std::move(*row.Signature);
    // The canonical name is what follows the first backtick: "a`cpu`user" gives "cpu`user", and a
    // signature without one is used whole. The search runs on a.Signature because the row's text
    // has already been moved.
    auto tick = a.Signature.find('`');
    a.CanonicalMetricName = tick == std::string::npos ? a.Signature : a.Signature.substr(tick + 1);
  }
  if (row.CheckID) a.CheckCID = "/check/" + std::to_string(*row.CheckID);
  a.CheckName = std::move(row.CheckName).value_or("");
  a.CheckTarget = std::move(row.CheckTarget).value_or("");
  a.CheckModule = std::move(row.CheckModule).value_or("");
  a.ClearedOn = row.ClearedOn;
  a.ClearedValue = std::move(row.ClearedValue);
  a.MetricLinkURL = std::move(row.MetricLink);
  a.MetricName = std::move(row.MetricName).value_or("");
  a.MetricNotes = std::move(row.MetricNotes);
  a.OccurredOn = row.OccurredOn;
  if (row.Rule) a.Rule = AlertRule{.Criteria = criteriaWords(*row.Rule)};
  if (row.Criteria) {
    // A row can have criteria without a rule word; the rule then carries only its value.
    if (!a.Rule) a.Rule = AlertRule{};
    a.Rule->Value = std::move(*row.Criteria);
  }
  if (row.EventCriteriaID != 0) {
    // The parentheses make the choice of prefix happen before the id is appended. A group name
    // only selects the prefix; the id is the same in both cases.
    a.RuleSetCID = (row.EventCriteriaGroupName ? "/rule_set_group/" : "/rule_set/") + std::to_string(row.EventCriteriaID);
  }
  a.Severity = row.Priority;
  a.Tags = std::move(row.Tags);
  a.Value = std::move(row.Value).value_or("");
  a.Comment = std::move(row.Comment);
  return a;
}

// No record gives an empty optional, which is not an error. Otherwise only CaseID and Comment are
// filled in, and the remaining columns of the returned row keep their defaults, so it is no full
// picture of the stored alert.
errors::Result<std::optional<db::Alert>> alertToDB(const Alert* record) {
  if (record == nullptr) return std::optional<db::Alert>();
  std::string rest = record->CID;
  // Takes off the 7 characters of "/alert/", so "/alert/42" and a bare "42" both give 42. An id
  // that does not parse as a 32-bit integer is reported with the text as it was sent.
  if (auto at = rest.find("/alert/"); at != std::string::npos) rest.erase(at, 7);
  auto id = toolkit::ParseDecimalInt32(rest);
  if (!id) return std::unexpected(errors::Validation("alert", "_cid", record->CID));
  db::Alert row;
  row.CaseID = *id;
  row.Comment = record->Comment;
  return std::optional<db::Alert>(std::move(row));
}

}  // namespace dravik::alert
