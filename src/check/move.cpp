/*
 * Converts a check move between its JSON form, the CheckMove record and the stored row. The record
 * holds ids as path texts such as "/broker/7" while the row holds bare numbers, so idAfter reads
 * the texts on the way in and the prefixes are put back on the way out. Input problems come back
 * as errors, and the conversions touch neither store nor agent.
 */
#include "check/move.h"

#include <nlohmann/json.hpp>

#include "json/integer.h"
#include "toolkit/parse_number.h"

namespace dravik::check {

namespace {

constexpr std::string_view kMovePrefix = "/check_move/";
constexpr std::string_view kBrokerPrefix = "/broker/";

errors::Error unparsable(std::string_view key, std::string_view from) {
  return errors::New(errors::ErrInvalidValue, "unable to parse " + std::string(key) + " value from JSON " + std::string(from));
}

}  // namespace

// The prefix is optional: "/check_move/42" and "42" both give 42. What remains must parse as a
// 32-bit decimal, otherwise the result is empty.
std::optional<std::int32_t> idAfter(std::string_view text, std::string_view prefix) {
  std::string rest(text);
  if (const auto at = rest.find(prefix); at != std::string::npos) rest.erase(at, prefix.size());
  return toolkit::ParseDecimalInt32(rest);
}

errors::Result<CheckMove> CheckMove::FromJSON(const json::Value& v) {
  if (!v.is_object()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to decode check move value from JSON data"));
  }
  CheckMove m;
  for (const auto& [key, value] : v.items()) {
    std::string* text = nullptr;
    std::optional<std::string>* optional = nullptr;
    // Each known key selects one target, a plain text or an optional one; "error" and "_error"
    // share a field, so the one visited later wins.
    if (key == "_cid") text = &m.CID;
    else if (key == "_broker") text = &m.BrokerCID;
    else if (key == "_status") text = &m.Status;
    else if (key == "new_broker") optional = &m.NewBrokerCID;
    else if (key == "error" || key == "_error") optional = &m.Error;
    else if (key != "check_id") continue;

    if (key == "check_id") {
      std::optional<std::int32_t> id;
      if (value.is_number()) {
        // Cut toward zero; a value that is not finite or leaves the 32-bit range after the cut is refused.
        id = json::IntegerOf<std::int32_t>(value, json::Fraction::Truncated);
        if (!id) return std::unexpected(unparsable(key, "data"));
      } else if (value.is_string()) {
        id = toolkit::ParseDecimalInt32(value.get_ref<const std::string&>());
        if (!id) return std::unexpected(unparsable(key, "string"));
      } else {
        return std::unexpected(unparsable(key, "data"));
      }
      // The id also rewrites CID so that both agree; a "_cid" visited later in the loop replaces
      // CID alone.
      m.CheckID = *id;
      m.CID = std::string(kMovePrefix) + std::to_string(*id);
      continue;
    }
    // A null is refused here as well; an optional member has to be left out to be absent.
    if (!value.is_string()) return std::unexpected(unparsable(key, "data"));
    if (text) *text = value.get<std::string>();
    else *optional = value.get<std::string>();
  }
  // A given status is kept. Otherwise no error or an empty one means "Pending", the text "in
  // progress" means "In Progress", and other texts mean "Error"; the last test must follow the one
  // it overrides.
  if (m.Status.empty()) {
    m.Status = "Pending";
    if (m.Error && !m.Error->empty()) m.Status = "Error";
    if (m.Error && *m.Error == "in progress") m.Status = "In Progress";
  }
  return m;
}

json::Value CheckMove::ToJSON() const {
  json::Value v = json::Value::object();
  v["_cid"] = CID;
  v["_broker"] = BrokerCID;
  if (Error) v["_error"] = *Error;
  v["_status"] = Status;
  if (CheckID) v["check_id"] = *CheckID;
  if (NewBrokerCID) v["new_broker"] = *NewBrokerCID;
  return v;
}

errors::Result<db::CheckMove> checkMoveToDB(const CheckMove& m) {
  db::CheckMove row;
  if (m.CheckID) row.CheckID = *m.CheckID;
  // Read after CheckID, so the id in CID wins when the two differ.
  if (!m.CID.empty()) {
    auto id = idAfter(m.CID, kMovePrefix);
    if (!id) return std::unexpected(errors::Validation("check_move", "cid", m.CID));
    row.CheckID = *id;
  }
  if (!m.BrokerCID.empty()) {
    auto id = idAfter(m.BrokerCID, kBrokerPrefix);
    if (!id) return std::unexpected(errors::Validation("check_move", "broker_cid", m.BrokerCID));
    row.BrokerID = *id;
  }
  if (m.NewBrokerCID) {
    auto id = idAfter(*m.NewBrokerCID, kBrokerPrefix);
    if (!id) return std::unexpected(errors::Validation("check_move", "new_broker", *m.NewBrokerCID));
    row.NewBrokerID = *id;
  }
  row.Error = m.Error;
  row.Status = m.Status;
  return row;
}

CheckMove checkMoveFromDB(const db::CheckMove& m) {
  CheckMove out;
  out.CID = std::string(kMovePrefix) + std::to_string(m.CheckID);
  out.Status = m.Status;
  // An id of 0 counts as unset and leaves its member absent, though CID is still written, as
  // "/check_move/0".
  if (m.CheckID != 0) out.CheckID = m.CheckID;
  if (m.BrokerID != 0) out.BrokerCID = std::string(kBrokerPrefix) + std::to_string(m.BrokerID);
  if (m.NewBrokerID != 0) out.NewBrokerCID = std::string(kBrokerPrefix) + std::to_string(m.NewBrokerID);
  out.Error = m.Error;
  return out;
}

}  // namespace dravik::check
