/*
 * Validates stored bundle and check records and turns them into JSON for log data. Both `Validate`
 * methods test fields in a fixed order and return the first failure, running a stored definition
 * through `ReadDefinition` to prove that it parses and that its numbers are readable.
 * `ReadDefinition` extracts the run attributes and notes whether a configuration is present,
 * without reading it. The JSON forms give a definition's length in place of its text.
 */
#include "check/db/bundle_record.h"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "toolkit/ascii_text.h"
#include "toolkit/uuid.h"

namespace dravik::check::db {

namespace {

std::string_view trimBlanks(std::string_view text) { return toolkit::TrimSet(text, " \t\r\n"); }

// Empty or blank text reads as zero. Since a missing element also yields empty text, an absent
// period or timeout is 0 and no error.
template <class Number>
std::expected<Number, std::string> readNumber(std::string_view element, std::string_view text) {
  const std::string_view digits = trimBlanks(text);
  Number value{};
  if (digits.empty()) return value;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: `10s` stops at the s and is refused, although 10 was read. A
  // number out of range fails through `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(fmt::format("element {}: cannot read \"{}\" as a number", element, digits));
  }
  return value;
}

// The comparison is exact, so a status in another case is refused.
bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (value == a) return true;
  return false;
}

std::unexpected<errors::Error> broken(std::string_view object, std::string_view field, const auto& value) {
  return std::unexpected(errors::Validation(object, field, value));
}

// A definition's length stands in for its text in log data: it may hold credentials.
std::string definitionLength(const std::string& definition) {
  return "[" + std::to_string(definition.size()) + " bytes]";
}

// An unset value leaves its member out altogether, so readers of the log data see no null for it.
template <class T>
void putOptional(json::Value& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

// Failures come back as plain text, which the `Validate` methods put into their own error. The
// root element's name is not tested.
std::expected<Definition, std::string> ReadDefinition(std::string_view xml) {
  pugi::xml_document doc;
  // The declared encoding is not acted on: the buffer is read as the bytes it holds.
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
  pugi::xml_node root = doc.document_element();
  if (!root) return std::unexpected(std::string("no root element"));
  Definition out;
  // Records presence alone, so an empty `config` element counts as well.
  out.HasConfig = static_cast<bool>(root.child("config"));
  // A definition without this element is still accepted and leaves `Attributes` unset. Missing
  // text children give empty strings.
  if (pugi::xml_node a = root.child("attributes")) {
    Attrib attrib;
    attrib.Name = a.child_value("name");
    attrib.Target = a.child_value("target");
    attrib.Module = a.child_value("module");
    attrib.Filterset = a.child_value("filterset");
    // The period is read as an integer and the timeout as a double, so `10.5` is accepted as a
    // timeout but refused as a period, where reading stops at the point.
    auto period = readNumber<std::int64_t>("period", a.child_value("period"));
    if (!period) return std::unexpected(period.error());
    attrib.Period = *period;
    auto timeout = readNumber<double>("timeout", a.child_value("timeout"));
    if (!timeout) return std::unexpected(timeout.error());
    attrib.Timeout = *timeout;
    out.Attributes = std::move(attrib);
  }
  return out;
}

// Zero passes for the ids tested here, and an empty parent UUID or definition counts as unset and
// is skipped. Other values must hold, and the order of the tests decides which field is reported
// when several are broken.
errors::Status CheckBundle::Validate() const {
  constexpr std::string_view kObject = "check_bundle";
  if (CheckBundleID < 0) return broken(kObject, "check_bundle_id", CheckBundleID);
  if (ParentCheckID < 0) return broken(kObject, "parent_check_id", ParentCheckID);
  if (!ParentCheckUUID.empty() && !toolkit::ParseUUID(ParentCheckUUID)) {
    return broken(kObject, "parent_check_uuid", ParentCheckUUID);
  }
  if (!oneOf(Status, {"active", "deleted", "pending"})) return broken(kObject, "status", Status);
  if (!CurrentDefinition.empty()) {
    // The error carries the parser's reason in place of the whole definition.
    if (auto def = ReadDefinition(CurrentDefinition); !def) return broken(kObject, "current_definition", def.error());
  }
  if (AccountID < 0) return broken(kObject, "account_id", AccountID);
  if (LastModifiedBy < 0) return broken(kObject, "last_modified_by", LastModifiedBy);
  return {};
}

// Stricter than the bundle's validation: the definition, target and module must be present, and
// the group, filter and bundle ids must be above zero. The check's own id may still be zero.
errors::Status CheckBundleCheck::Validate() const {
  constexpr std::string_view kObject = "check";
  constexpr std::string_view kMissing = "must be provided";
  if (CheckID < 0) return broken(kObject, "check_id", CheckID);
  if (!CheckUUID.empty() && !toolkit::ParseUUID(CheckUUID)) return broken(kObject, "check_uuid", CheckUUID);
  if (AccountID < 0) return broken(kObject, "account_id", AccountID);
  if (Target.empty()) return broken(kObject, "target", kMissing);
  if (MetricsUsed < 0) return broken(kObject, "metrics_used", MetricsUsed);
  // Tested before parsing, so that an empty definition is reported as missing and not as malformed
  // XML.
  if (CurrentDefinition.empty()) return broken(kObject, "current_definition", kMissing);
  if (auto def = ReadDefinition(CurrentDefinition); !def) return broken(kObject, "current_definition", def.error());
  if (TavoID <= 0) return broken(kObject, "tavo_id", TavoID);
  if (TavoGroupID <= 0) return broken(kObject, "tavo_group_id", TavoGroupID);
  // An unset port passes, while a port that is set must be at least 1.
  if (Port && *Port <= 0) return broken(kObject, "port", *Port);
  if (ExternalPort && *ExternalPort <= 0) return broken(kObject, "external_port", *ExternalPort);
  if (CheckModule.empty()) return broken(kObject, "check_module", kMissing);
  if (CheckFilterID <= 0) return broken(kObject, "check_filter_id", CheckFilterID);
  if (CheckBundleID <= 0) return broken(kObject, "check_bundle_id", CheckBundleID);
  if (LastModifiedBy < 0) return broken(kObject, "last_modified_by", LastModifiedBy);
  // The accepted states differ from a bundle's: `inactive` is allowed here and `deleted` is not.
  if (!oneOf(Status, {"active", "pending", "inactive"})) return broken(kObject, "status", Status);
  // -1 is the lowest value accepted; -2 is refused.
  if (MetricLimit < -1) return broken(kObject, "metric_limit", MetricLimit);
  return {};
}

// Does not validate, so a record that `Validate` refuses can still be logged. An unset `Version`
// or `Notes` leaves no member.
json::Value CheckBundle::ToJSON() const {
  json::Value out = json::Value::object();
  out["check_bundle_id"] = CheckBundleID;
  out["display_name"] = DisplayName;
  out["parent_check_id"] = ParentCheckID;
  out["parent_check_uuid"] = ParentCheckUUID;
  out["status"] = Status;
  putOptional(out, "version", Version);
  putOptional(out, "notes", Notes);
  out["tags"] = Tags;
  out["filter_rules"] = FilterRules;
  out["target"] = Target;
  out["current_definition"] = definitionLength(CurrentDefinition);
  out["check_module"] = CheckModule;
  out["created_on"] = CreatedOn;
  out["last_modified_by"] = LastModifiedBy;
  out["last_modified_on"] = LastModifiedOn;
  out["metric_limit"] = MetricLimit;
  out["account_id"] = AccountID;
  return out;
}

json::Value CheckBundleCheck::ToJSON() const {
  json::Value out = json::Value::object();
  out["check_id"] = CheckID;
  out["check_uuid"] = CheckUUID;
  out["target"] = Target;
  out["account_id"] = AccountID;
  out["metrics_used"] = MetricsUsed;
  // Must stay a length: this object is attached to log entries, for instance when a stored
  // definition cannot be decoded.
  out["current_definition"] = definitionLength(CurrentDefinition);
  out["active"] = Active;
  out["created_on"] = CreatedOn;
  out["last_modified_on"] = LastModifiedOn;
  out["tavo_id"] = TavoID;
  out["tavo_group_id"] = TavoGroupID;
  putOptional(out, "ipaddress", IP);
  putOptional(out, "port", Port);
  putOptional(out, "external_host", ExternalHost);
  putOptional(out, "external_port", ExternalPort);
  out["check_module"] = CheckModule;
  out["check_filter_id"] = CheckFilterID;
  out["check_bundle_id"] = CheckBundleID;
  out["last_modified_by"] = LastModifiedBy;
  out["status"] = Status;
  out["metric_limit"] = MetricLimit;
  return out;
}

}  // namespace dravik::check::db
