/*
 * Brings a contact's information into one JSON form per method and hides its keys for display.
 * InfoFormOf picks the table of keys for the method, ParseInfo reads a text against that table,
 * and WriteInfo writes the values back in table order. formatContactInfo runs the three in turn
 * and fills in defaults between reading and writing, while maskContactInfo works on the finished
 * text without needing the method. The tables are the only shared data and are constant.
 */
#include "contact_group/detail/contact_info_form.h"

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "toolkit/sensitive_name.h"

namespace dravik::contact_group::detail {
namespace {

constexpr InfoKey kHTTP[] = {{"method", true}, {"format", true}, {"url", true}};
// A key with no flag is written even when empty, so "account" and "service_key" appear in each
// written text of this form; the flagged ones are dropped when empty.
constexpr InfoKey kPagerDuty[] = {{"account"},
                                  {"service_key"},
                                  {"service_name", true},
                                  {"failover_group", true},
                                  {"webhook_url", true}};
constexpr InfoKey kSlack[] = {{"channel"}, {"team"}, {"buttons", true}, {"username", true}, {"failover_group", true}};
constexpr InfoKey kVictorOps[] = {{"api_key"}, {"team"}, {"critical"}, {"info"}, {"warning"},
                                  {"failover_group", true}};

}  // namespace

// The returned span points into constant tables that live as long as the program, so callers may
// keep it.
std::optional<std::span<const InfoKey>> InfoFormOf(std::string_view method) {
  if (method == "http" || method == "opsgenie") return kHTTP;
  if (method == "pagerduty") return kPagerDuty;
  if (method == "slack") return kSlack;
  if (method == "victorops") return kVictorOps;
  return std::nullopt;
}

std::optional<InfoValues> ParseInfo(std::span<const InfoKey> form, std::string_view text) {
  auto doc = json::ReadAll(text);
  if (!doc) return std::nullopt;
  InfoValues values;
  // A JSON null counts as a form with nothing filled in, not as a failure, so formatContactInfo
  // goes on to add the defaults.
  if (doc->is_null()) return values;
  if (!doc->is_object()) return std::nullopt;
  for (const auto& key : form) {
    auto it = doc->find(std::string(key.Name));
    if (it == doc->end() || it->is_null()) continue;
    // One known key with a number, list or other non-text value rejects the whole text rather than
    // just that key.
    if (!it->is_string()) return std::nullopt;
    values.emplace(std::string(key.Name), it->get<std::string>());
  }
  return values;
}

std::string WriteInfo(std::span<const InfoKey> form, const InfoValues& values) {
  json::Value out = json::Value::object();
  for (const auto& key : form) {
    // Get gives an empty view for a missing key, so a required key that was not given is written
    // as "".
    std::string_view value = Get(values, key.Name);
    if (key.OmitEmpty && value.empty()) continue;
    out[std::string(key.Name)] = std::string(value);
  }
  return json::Write(out);
}

}  // namespace dravik::contact_group::detail

namespace dravik::contact_group {

std::string formatContactInfo(std::string_view method, std::string_view info) {
  auto form = detail::InfoFormOf(method);
  // A method without a form, such as "email" or "sms", keeps its information exactly as given.
  if (!form) return std::string(info);
  auto parsed = detail::ParseInfo(*form, info);
  const bool urlForm = method == "http" || method == "opsgenie" || method == "pagerduty";
  // Text that does not fit the form is taken as a bare address for the methods that have one. For
  // "http", the text x?format=json becomes
  // {"method":"POST","format":"json","url":"x?format=json"}.
  if (!parsed) {
    if (!urlForm) return std::string(info);
    parsed.emplace();
    (*parsed)[method == "pagerduty" ? "webhook_url" : "url"] = std::string(info);
  }
  auto& v = *parsed;
  // Sets a default only where the value is missing or empty, so what the caller gave is kept.
  auto fill = [&v](std::string_view key, std::string_view value) {
    auto& slot = v[std::string(key)];
    if (slot.empty()) slot = std::string(value);
  };
  if (method == "http" || method == "opsgenie") {
    fill("method", "POST");
    fill("format", detail::Get(v, "url").find("format=json") != std::string_view::npos ? "json" : "params");
  } else if (method == "pagerduty") {
    fill("failover_group", "0");
  } else if (method == "slack") {
    fill("buttons", "1");
    fill("username", "Qorvanta");
    fill("failover_group", "0");
  } else {
    for (auto key : {"critical", "info", "warning", "failover_group"}) fill(key, "0");
  }
  return detail::WriteInfo(*form, v);
}

// Replaces the values of "service_key" and "api_key" at the top level of the object and leaves
// nested values as they are.
std::string maskContactInfo(std::string_view info) {
  auto doc = json::ReadAll(info);
  if (!doc || !doc->is_object()) return std::string(info);
  bool masked = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.key() != "service_key" && it.key() != "api_key") continue;
    *it = toolkit::RedactedValue;
    masked = true;
  }
  // Without a masked key the original text is returned rather than a rewritten one, so its spacing
  // stays and a caller can compare the two to see whether anything changed.
  return masked ? json::Write(*doc) : std::string(info);
}

}  // namespace dravik::contact_group
