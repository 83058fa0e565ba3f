/*
 * Turns a cluster record into JSON and back. Decoding goes from the text through the JSON reader
 * to a walk over the object's members, and a failure at any of these steps comes out as a parser
 * error with one common prefix. Writing leaves out members at their zero value and reading leaves
 * absent ones at it, so both directions agree on what a missing member means.
 */
#include "lumbra/cluster.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::lumbra {

namespace {

errors::Error decodeError(std::string message) {
  return errors::New(errors::ErrParser, "unable to decode Lumbra cluster: " + std::move(message));
}

// Integers only, as written: 1.0 or 1e2 is no cluster id.
errors::Result<std::int32_t> readInt32(const json::Value& value, std::string_view key) {
  if (!value.is_number_integer()) return std::unexpected(decodeError(fmt::format("\"{}\" is not an integer", key)));
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // The JSON library holds non-negative and negative integers as different types, so each is
  // tested in its own. 18446744073709551615 read as a signed 64-bit number would become -1 and
  // pass; compared as unsigned it is above 2147483647 and refused.
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)
                                 : (value.get<std::int64_t>() < lo || value.get<std::int64_t>() > hi))
    return std::unexpected(decodeError(fmt::format("\"{}\" is out of range", key)));
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

}  // namespace

json::Value Cluster::ToJSON() const {
  json::Value out = json::Value::object();
  if (TolvarClusterID != 0) out["tolvar_cluster_id"] = TolvarClusterID;
  if (OwnerAccountID != 0) out["owner_account_id"] = OwnerAccountID;
  if (!Hosts.empty()) out["hosts"] = Hosts;
  // Presence decides here, not content: an empty description is written as "", while an empty host
  // list is left out.
  if (Description) out["description"] = *Description;
  return out;
}

std::string Cluster::JSON() const { return json::Write(ToJSON(), {.escapeHTML = true, .trailingNewline = true}); }

errors::Result<std::optional<Cluster>> DecodeCluster(std::string_view text) {
  auto doc = json::Read(text);
  if (!doc) return std::unexpected(decodeError(doc.error().message));
  // Null has to be caught before FromJSON, which refuses it: here it means "no record" and is no
  // failure.
  if (doc->is_null()) return std::optional<Cluster>();
  auto record = Cluster::FromJSON(*doc);
  if (!record) return std::unexpected(record.error());
  return std::optional<Cluster>(std::move(*record));
}

errors::Result<Cluster> Cluster::FromJSON(const json::Value& doc) {
  if (doc.is_null()) return std::unexpected(decodeError("null"));
  if (!doc.is_object()) return std::unexpected(decodeError("not an object"));
  Cluster out;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;  // null leaves a member at its zero value
    if (key == "tolvar_cluster_id" || key == "owner_account_id") {
      auto number = readInt32(value, key);
      if (!number) return std::unexpected(number.error());
      (key == "tolvar_cluster_id" ? out.TolvarClusterID : out.OwnerAccountID) = *number;
    } else if (key == "hosts") {
      if (!value.is_array()) return std::unexpected(decodeError("\"hosts\" is not a list"));
      for (const auto& host : value) {
        // The null rule above is for members, not for list elements: ["a", null] fails the whole
        // record.
        if (!host.is_string()) return std::unexpected(decodeError("\"hosts\" holds a value that is not a text"));
        out.Hosts.push_back(host.get<std::string>());
      }
    } else if (key == "description") {
      if (!value.is_string()) return std::unexpected(decodeError("\"description\" is not a text"));
      out.Description = value.get<std::string>();
    }
  }
  return out;
}

}  // namespace dravik::lumbra
