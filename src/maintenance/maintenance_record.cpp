// The API record of a maintenance window: its lenient reader and its conversions to and from the
// stored row.
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "maintenance/maintenance.h"
#include "toolkit/json_text.h"
#include "toolkit/parse_number.h"

namespace dravik::maintenance {
namespace {

// The error carries the key and the value's JSON text, so a caller learns which member was
// refused. For a list, FromJSON passes the single element that did not fit, not the whole list.
errors::Error refused(std::string_view key, const json::Value& value) {
  return errors::Validation("maintenance", key, toolkit::JSONDefaultText(value));
}

// A number truncated toward zero, the smallest 64-bit value when it does not fit; or a text
// holding a decimal 64-bit integer.
std::optional<std::int64_t> readTime(const json::Value& v) {
  if (v.is_number()) return toolkit::JSONTruncatedInt64(v).value_or(std::numeric_limits<std::int64_t>::min());
  if (v.is_string()) return toolkit::ParseDecimalInt64(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The same for one severity, in 32 bits.
std::optional<std::int32_t> readSeverity(const json::Value& v) {
  // A number is never refused here, in contrast to a text. The range is checked on the 64-bit
  // value before the cast, so 3000000000 becomes -2147483648 instead of wrapping to some other
  // severity.
  if (v.is_number()) {
    auto n = toolkit::JSONTruncatedInt64(v);
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
      return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(*n);
  }
  if (v.is_string()) return toolkit::ParseDecimalInt32(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Erases the first occurrence wherever it stands, not just at the start, and gives a text without
// the prefix back unchanged. So both "/maintenance/12" and "12" end as "12".
std::string removeFirst(std::string text, std::string_view prefix) {
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return text;
}

}  // namespace

json::Value Maintenance::ToJSON() const {
  // An absent member is written as null, so every key is present in the output. FromJSON skips
  // null for these members, and the record reads back with them still absent.
  auto optional = [](const auto& v) { return v ? json::Value(*v) : json::Value(); };
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["item"] = optional(Item);
  out["notes"] = optional(Notes);
  out["severities"] = Severities;
  out["start"] = optional(Start);
  out["stop"] = optional(Stop);
  out["tags"] = Tags;
  out["type"] = optional(Type);
  return out;
}

// Stops at the first member that does not fit and returns no partial record. Keys outside the
// chain below match no branch and are ignored.
errors::Result<Maintenance> Maintenance::FromJSON(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(errors::Wrap(std::invalid_argument("a maintenance window is a JSON object"),
                                        errors::ErrInvalidValue, "unable to decode maintenance value from JSON data"));
  }
  Maintenance out;
  for (const auto& [key, v] : value.items()) {
    if (key == "_cid") {
      // Null is refused here, while the other keys treat it as missing. A record without an id
      // leaves the key out or gives an empty text, which maintenanceToDB takes as no id.
      if (!v.is_string()) return std::unexpected(refused(key, v));
      out.CID = v.get<std::string>();
    } else if (key == "item" || key == "type" || key == "notes") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected(refused(key, v));
      (key == "item" ? out.Item : key == "type" ? out.Type : out.Notes) = v.get<std::string>();
    } else if (key == "start" || key == "stop") {
      if (v.is_null()) continue;
      auto t = readTime(v);
      if (!t) return std::unexpected(refused(key, v));
      (key == "start" ? out.Start : out.Stop) = *t;
    } else if (key == "tags") {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::unexpected(refused(key, v));
      out.Tags.clear();
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(refused(key, e));
        out.Tags.push_back(e.get<std::string>());
      }
    } else if (key == "severities") {
      if (v.is_null()) continue;
      out.Severities.clear();
      if (v.is_string()) {
        // One severity per character of the first five; the rest of the text is not read.
        const auto& text = v.get_ref<const std::string&>();
        for (std::size_t i = 0; i < text.size() && i < 5; ++i) {
          // The text "135" gives 1, 3 and 5, while "1,3" is refused at the comma. Digits are not
          // limited to 1 to 5, and an empty text leaves the list empty, which maintenanceToDB
          // later fills with all five.
          if (text[i] < '0' || text[i] > '9') return std::unexpected(refused(key, v));
          out.Severities.push_back(text[i] - '0');
        }
      } else if (v.is_array()) {
        for (const auto& e : v) {
          // Numbers and texts may be mixed: [1, "2", 3.7] gives 1, 2 and 3. A null element is
          // refused, although a null list is skipped.
          auto s = readSeverity(e);
          if (!s) return std::unexpected(refused(key, e));
          out.Severities.push_back(*s);
        }
      } else {
        return std::unexpected(refused(key, v));
      }
    }
  }
  return out;
}

// Only an unreadable id makes this fail; times, notes and tags are copied as they are. Without an
// id the row keeps its default MaintenanceID.
errors::Result<db::Maintenance> maintenanceToDB(const Maintenance& record) {
  db::Maintenance row;
  if (!record.CID.empty()) {
    auto id = toolkit::ParseDecimalInt32(removeFirst(record.CID, "/maintenance/"));
    if (!id) return std::unexpected(errors::Validation("maintenance", "_cid", record.CID));
    row.MaintenanceID = *id;
  }
  row.MaintenanceType = record.Type;
  row.MaintenanceItem = record.Item;
  // The type decides which prefix to strip, so an item without a type is stored as given. A "host"
  // item matches no branch and also stays whole.
  if (row.MaintenanceType && row.MaintenanceItem) {
    const std::string& type = *row.MaintenanceType;
    if (type == "check") {
      row.MaintenanceItem = removeFirst(*row.MaintenanceItem, "/check/");
    } else if (type == "account") {
      row.MaintenanceItem = removeFirst(*row.MaintenanceItem, "/account/");
    } else if (type == "metric" || type == "rule_set") {
      // Either prefix is accepted for both type names, so "/rule_set/77_cpu" and "/metric/77_cpu"
      // are both stored as "77_cpu".
      row.MaintenanceItem = removeFirst(removeFirst(*row.MaintenanceItem, "/rule_set/"), "/metric/");
    }
  }
  // Comparing an empty optional with a text is false, so an absent type stays absent.
  if (row.MaintenanceType == "rule_set") row.MaintenanceType = "metric";
  // An empty list means all severities, so a window cannot be handed to the store with none.
  row.Priorities = record.Severities.empty() ? std::vector<std::int32_t>{1, 2, 3, 4, 5} : record.Severities;
  row.StartOn = record.Start;
  row.StopOn = record.Stop;
  row.Notes = record.Notes;
  row.Tags = record.Tags;
  return row;
}

// Adds the prefixes that maintenanceToDB strips, without looking for one already there, so rows
// must hold bare ids.
Maintenance maintenanceFromDB(const db::Maintenance& row) {
  Maintenance out;
  out.CID = "/maintenance/" + std::to_string(row.MaintenanceID);
  out.Notes = row.Notes;
  out.Start = row.StartOn;
  out.Stop = row.StopOn;
  out.Type = row.MaintenanceType;
  out.Severities = row.Priorities;
  out.Tags = row.Tags;
  out.Item = row.MaintenanceItem;
  if (out.Item && out.Type) {
    if (*out.Type == "check") {
      out.Item = "/check/" + *out.Item;
    } else if (*out.Type == "account") {
      out.Item = "/account/" + *out.Item;
    } else if (*out.Type == "metric" || *out.Type == "rule_set") {
      out.Item = "/rule_set/" + *out.Item;
      // Callers see just "rule_set": a window sent as "metric" with "/metric/77_cpu" comes back as
      // "rule_set" with "/rule_set/77_cpu".
      out.Type = "rule_set";
    }
  }
  return out;
}

}  // namespace dravik::maintenance
