// The API record of an acknowledgement: its lenient reader, its validation and its conversions to
// and from the stored row.
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "acknowledgement/acknowledgement.h"
#include "toolkit/checked_time.h"
#include "toolkit/duration.h"
#include "toolkit/json_text.h"
#include "toolkit/parse_number.h"

namespace dravik::acknowledgement {
namespace {

// Used for each key that FromJSON refuses. The value is turned into text first, so a number, list
// or null can be reported in the same way as a string.
errors::Error refused(std::string_view key, const json::Value& value) {
  return errors::Validation("acknowledgement", key, toolkit::JSONDefaultText(value));
}

// A number with its fraction dropped, or a text holding a decimal 64-bit integer.
std::optional<std::int64_t> readSeconds(const json::Value& v) {
  if (v.is_number()) return toolkit::JSONTruncatedInt64(v);
  if (v.is_string()) return toolkit::ParseDecimalInt64(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A number of seconds, or a text holding a duration from now.
std::optional<std::int64_t> readUntil(const json::Value& v) {
  // A number is a point in time, while a text is an offset: 3600 means one hour after the Unix
  // epoch, but a text for one hour means an hour from now.
  if (v.is_number()) return toolkit::JSONTruncatedInt64(v);
  if (!v.is_string()) return std::nullopt;
  auto d = toolkit::ParseDuration(v.get_ref<const std::string&>());
  if (!d) return std::nullopt;
  // A duration that reaches beyond the times nanoseconds hold is refused, not wrapped.
  const auto until = toolkit::AddNanoseconds(toolkit::NanoTime(std::chrono::system_clock::now().time_since_epoch()), *d);
  if (!until) return std::nullopt;
  // The cast drops the part of a second: 100.7 s now plus 1.5 s gives 102.2 s, stored as 102.
  return std::chrono::duration_cast<std::chrono::seconds>(until->time_since_epoch()).count();
}

// The rest of the text after its prefix, which it must begin with.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// Unlike after(), a missing prefix is no failure: "/user/42" becomes "42" and a bare "42" stays as
// it is, so the conversion to a row takes both forms.
std::string removeFirst(std::string text, std::string_view prefix) {
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return text;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  // Blank or empty text has no first character to keep, so it must leave here before the length is
  // worked out. For " 42 " first is 1 and last is 2, giving a length of 2.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Writes all nine keys each time; an absent time limit or absent notes become null and are not
// left out.
json::Value Acknowledgement::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["_acknowledged_by"] = AcknowledgedBy;
  out["_acknowledged_on"] = AcknowledgedOn;
  out["_active"] = Active;
  out["_last_modified"] = LastModified;
  out["_last_modified_by"] = LastModifiedBy;
  out["acknowledged_until"] = AcknowledgedUntil ? json::Value(*AcknowledgedUntil) : json::Value();
  out["alert"] = AlertCID;
  out["notes"] = Notes ? json::Value(*Notes) : json::Value();
  return out;
}

// Starts from a default record and overwrites only what the object names: a missing key keeps its
// default and an unknown key is passed over. The first refused value ends the reading, and no
// half-filled record is returned.
errors::Result<Acknowledgement> Acknowledgement::FromJSON(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(errors::Wrap(std::invalid_argument("an acknowledgement is a JSON object"),
                                        errors::ErrInvalidValue,
                                        "unable to decode acknowledgement value from JSON data"));
  }
  Acknowledgement out;
  for (const auto& [key, v] : value.items()) {
    if (key == "_cid" || key == "alert" || key == "notes" || key == "_acknowledged_by" || key == "_last_modified_by") {
      if (!v.is_string()) return std::unexpected(refused(key, v));
      std::string text = v.get<std::string>();
      if (key == "_cid") out.CID = std::move(text);
      else if (key == "alert") out.AlertCID = std::move(text);
      else if (key == "notes") out.Notes = std::move(text);
      else if (key == "_acknowledged_by") out.AcknowledgedBy = std::move(text);
      else out.LastModifiedBy = std::move(text);
    } else if (key == "_active") {
      // Stays empty for a number, null, list or object as well as for a text that ParseBool
      // rejects, so a single test below refuses them all.
      std::optional<bool> flag;
      if (v.is_boolean()) flag = v.get<bool>();
      else if (v.is_string()) flag = toolkit::ParseBool(v.get_ref<const std::string&>());
      if (!flag) return std::unexpected(refused(key, v));
      out.Active = *flag;
    } else if (key == "_acknowledged_on" || key == "_last_modified") {
      auto seconds = readSeconds(v);
      if (!seconds) return std::unexpected(refused(key, v));
      (key == "_acknowledged_on" ? out.AcknowledgedOn : out.LastModified) = *seconds;
    } else if (key == "acknowledged_until") {
      auto until = readUntil(v);
      if (!until) return std::unexpected(refused(key, v));
      out.AcknowledgedUntil = *until;
    }
  }
  // Has to follow the loop, because the texts are only copied there and their form is checked
  // here.
  if (auto st = out.Validate(); !st) return std::unexpected(st.error());
  return out;
}

errors::Status Acknowledgement::Validate() const {
  // The prefix is required and the rest must parse as a whole number: "/alert/42" passes, while
  // "42" and "/alert/x" do not. wide selects the 64-bit parse, used for the user id; the other two
  // must fit in 32 bits.
  auto wellFormed = [](std::string_view text, std::string_view prefix, bool wide) {
    auto rest = after(text, prefix);
    if (!rest) return false;
    return wide ? toolkit::ParseDecimalInt64(*rest).has_value() : toolkit::ParseDecimalInt32(*rest).has_value();
  };
  if (!CID.empty() && !wellFormed(CID, "/acknowledgement/", false)) {
    return std::unexpected(errors::Validation("acknowledgement", "_cid", CID));
  }
  if (!LastModifiedBy.empty() && !wellFormed(LastModifiedBy, "/user/", true)) {
    return std::unexpected(errors::Validation("acknowledgement", "_last_modified_by", LastModifiedBy));
  }
  if (!AlertCID.empty() && !wellFormed(AlertCID, "/alert/", false)) {
    return std::unexpected(errors::Validation("acknowledgement", "alert", AlertCID));
  }
  return {};
}

// A null record is a success that holds an empty optional, so callers must test the Result and
// then the optional before using the row. An empty identifier text leaves its column at the row's
// default.
errors::Result<std::optional<db::Ack>> acknowledgementToDB(const Acknowledgement* record) {
  if (record == nullptr) return std::optional<db::Ack>();
  db::Ack row;
  // Works on its own copy of the text, so the record stays unchanged and a refusal can quote the
  // original.
  auto number = [](std::string text, std::string_view prefix) {
    return toolkit::ParseDecimalInt32(removeFirst(std::move(text), prefix));
  };
  if (!record->CID.empty()) {
    auto id = number(record->CID, "/acknowledgement/");
    if (!id) return std::unexpected(errors::Validation("ack", "_cid", record->CID));
    row.AckID = *id;
  }
  // Emptiness is tested after trimming, so an alert of blanks alone counts as not given. A refusal
  // still quotes the untrimmed text.
  if (const std::string alert = trimmed(record->AlertCID); !alert.empty()) {
    auto id = number(alert, "/alert/");
    if (!id) return std::unexpected(errors::Validation("ack", "alert", record->AlertCID));
    row.CaseID = *id;
  }
  if (!record->AcknowledgedBy.empty()) {
    auto id = number(record->AcknowledgedBy, "/user/");
    if (!id) return std::unexpected(errors::Validation("ack", "acknowledged_by", record->AcknowledgedBy));
    row.UserID = *id;
  }
  row.AckedOn = record->AcknowledgedOn;
  // The row has no separate mark for a missing limit: 0 stands for it, and acknowledgementFromDB
  // turns 0 back into none.
  row.AckedUntil = record->AcknowledgedUntil.value_or(0);
  row.Active = record->Active;
  if (!record->LastModifiedBy.empty()) {
    auto id = number(record->LastModifiedBy, "/user/");
    if (!id) return std::unexpected(errors::Validation("ack", "_last_modified_by", record->LastModifiedBy));
    row.LastModifiedBy = *id;
  }
  row.LastModifiedOn = record->LastModified;
  row.Notes = record->Notes;
  return std::optional<db::Ack>(std::move(row));
}

// The ids get their prefixes without a test for zero: a row with AckID 7 and UserID 0 gives
// "/acknowledgement/7" and "/user/0", not an empty text.
Acknowledgement acknowledgementFromDB(const db::Ack& row) {
  Acknowledgement out;
  out.CID = "/acknowledgement/" + std::to_string(row.AckID);
  out.AcknowledgedBy = "/user/" + std::to_string(row.UserID);
  out.AcknowledgedOn = row.AckedOn;
  out.Active = row.Active;
  out.AlertCID = "/alert/" + std::to_string(row.CaseID);
  out.LastModified = row.LastModifiedOn;
  out.LastModifiedBy = "/user/" + std::to_string(row.LastModifiedBy);
  if (row.AckedUntil != 0) out.AcknowledgedUntil = row.AckedUntil;
  out.Notes = row.Notes;
  return out;
}

}  // namespace dravik::acknowledgement
