/*
 * Builds the JSON object of a failed PromQL query, once for both texts, which differ only in their
 * write options.
 */
#include "lumbra/promql_error.h"

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::lumbra {

namespace {

json::Value document(const PromQLError& e) {
  json::Value v = json::Value::object();
  if (!e.Status.empty()) v["status"] = e.Status;
  if (!e.Data.empty()) {
    // Data is parsed so that it nests as JSON instead of a quoted string; text that does not parse
    // leaves the member out.
    if (auto data = json::ReadAll(e.Data)) v["data"] = *data;
  }
  if (!e.ErrorType.empty()) v["errorType"] = e.ErrorType;
  if (!e.Err.empty()) v["error"] = e.Err;
  if (!e.Warnings.empty()) v["warnings"] = e.Warnings;
  return v;
}

}  // namespace

std::string PromQLError::JSON() const { return json::Write(document(*this)); }

std::string PromQLError::Error() const {
  return json::Write(document(*this), {.escapeHTML = false, .trailingNewline = true});
}

}  // namespace dravik::lumbra
