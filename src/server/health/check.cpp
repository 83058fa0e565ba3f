/*
 * Turns a health record into JSON and back. Writing leaves out what is unset, so a reader sees
 * only fields that carry something. Reading parses the whole document first, then takes it field
 * by field and stops at the first fault, so a caller gets either a checked record or an error.
 * Neither direction changes any server state.
 */
#include "server/health/check.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::server {
namespace {

errors::Error decodeError(std::string_view fault) {
  return errors::New(errors::ErrInvalidValue, fmt::format("unable to decode request JSON: {}", fault));
}

// A text field: absent or null leaves it alone.
errors::Status readText(const json::Value& doc, std::string_view key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return std::unexpected(decodeError(fmt::format("cannot read {} value into text field \"{}\"", it->type_name(), key)));
  }
  // An empty text counts as given: out then holds "", which is not the same as unset.
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::string HealthCheck::JSON() const {
  json::Value doc = json::Value::object();
  if (!Service.empty()) doc["service"] = Service;
  if (!CommitID.empty()) doc["commit_id"] = CommitID;
  if (!BuildTime.empty()) doc["build_time"] = BuildTime;
  if (!Maintenance.empty()) doc["maintenance"] = Maintenance;
  if (Health != 0) doc["health"] = Health;
  if (Status) doc["maintenance_status"] = *Status;
  return json::Write(doc, {.escapeHTML = true, .trailingNewline = true, .indent = {}});
}

errors::Result<HealthCheck> ParseHealthCheck(std::string_view body) {
  auto doc = json::Read(body);
  if (!doc) return std::unexpected(decodeError(doc.error().message));
  HealthCheck h;
  if (doc->is_null()) return h;
  if (!doc->is_object()) {
    return std::unexpected(decodeError(fmt::format("cannot read {} value into a health record", doc->type_name())));
  }
  // These three fields are checked for type and then dropped: a number in one of them fails the
  // request, while a text changes nothing.
  std::optional<std::string> ignored, maintenance;
  for (std::string_view key : {"service", "commit_id", "build_time"}) {
    if (auto ok = readText(*doc, key, ignored); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = readText(*doc, "maintenance", maintenance); !ok) return std::unexpected(ok.error());
  if (auto ok = readText(*doc, "maintenance_status", h.Status); !ok) return std::unexpected(ok.error());
  h.Maintenance = maintenance.value_or("");

  if (auto it = doc->find("health"); it != doc->end() && !it->is_null()) {
    // The bound is tested on 64 bits before the cast below, which would otherwise turn 4294967496
    // into 200. Negative numbers and fractions such as 200.0 are refused too.
    const bool fits = (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX);
    if (!fits) {
      return std::unexpected(decodeError(fmt::format("cannot read {} into unsigned 32-bit field \"health\"", it->dump())));
    }
    h.Health = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (h.Health != 0 && (h.Health < 100 || h.Health > 599)) {
      return std::unexpected(errors::Validation("health", "status", h.Health));
    }
  }
  return h;
}

}  // namespace dravik::server
