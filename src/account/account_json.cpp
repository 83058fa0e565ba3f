// The JSON form of the account API record and its lists.
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/account.h"

namespace dravik::account {
namespace {

// Builds the "InvalidValue" error that the readers and the FromJSON methods below return. The kind
// is put into the message as given, so callers pass a phrase with its article: "city" with "a
// string" reads: invalid value of "city": expected a string.
errors::Error kindError(std::string_view key, std::string_view kind) {
  return errors::New(errors::ErrInvalidValue, fmt::format("invalid value of \"{}\": expected {}", key, kind));
}

// Each reader leaves the destination alone for an absent key or a JSON null.
errors::Status readText(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  // The lookup uses find, which never adds a key. Callers test is_object first; without that test
  // a body that is no object would look like one with every key absent.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(kindError(key, "a string"));
  out = it->get<std::string>();
  return {};
}

// Goes through the optional reader so that an absent key or a null keeps the old text. A present
// "" is assigned like any other text, so in a fresh record it ends up the same as an absent key.
errors::Status readText(const json::Value& object, std::string_view key, std::string& out) {
  std::optional<std::string> text;
  if (auto st = readText(object, key, text); !st) return st;
  if (text) out = std::move(*text);
  return {};
}

// Reads a whole number and refuses one that Int can't hold instead of cutting it down. For a
// 32-bit field 2147483647 is taken, while 2147483648 is an error.
template <class Int>
errors::Status readInt(const json::Value& object, std::string_view key, std::optional<Int>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // The unsigned test has to come first, because is_number_integer is true for unsigned values as
  // well. Read as signed 64-bit, 18446744073709551615 would turn into -1 and pass the range check.
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::unexpected(kindError(key, "a whole number in range"));
    out = static_cast<Int>(n);
    return {};
  }
  // Negative numbers arrive here, since the parser stores the non-negative ones as unsigned. Both
  // bounds are tested before the cast: -2147483649 is refused for a 32-bit field.
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
      return std::unexpected(kindError(key, "a whole number in range"));
    }
    out = static_cast<Int>(n);
    return {};
  }
  // Fractions, texts and booleans end here. So does 5.0, which the parser keeps as a
  // floating-point number although its value is whole.
  return std::unexpected(kindError(key, "a whole number"));
}

// Reads an array through the static FromJSON of its element type. The destination is set only
// after every element was read, so a failure leaves it untouched, and [] gives a present, empty
// list that stays distinct from an absent one.
template <class T>
errors::Status readList(const json::Value& object, std::string_view key, std::optional<std::vector<T>>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(kindError(key, "an array"));
  std::vector<T> items;
  items.reserve(it->size());
  for (const auto& element : *it) {
    // A null element is no error: FromJSON turns it into an entry with empty fields, so [null]
    // gives a list of one. The first element that fails ends the read with its own error.
    auto item = T::FromJSON(element);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  out = std::move(items);
  return {};
}

// Only presence counts here, so a present empty text is written as "". For texts this plain
// overload is preferred to the template below, which takes the numbers and writes a present 0.
void putOptional(json::Value& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}
template <class Int>
void putOptional(json::Value& out, const char* key, const std::optional<Int>& value) {
  if (value) out[key] = *value;
}
void putText(json::Value& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
// An empty list writes no key at all, so in an answer a present but empty "invites" or "users"
// looks the same as an absent one.
template <class T>
void putList(json::Value& out, const char* key, const std::vector<T>& items) {
  if (items.empty()) return;
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(item.ToJSON());
  out[key] = std::move(list);
}

}  // namespace

json::Value Limit::ToJSON() const {
  json::Value out = json::Value::object();
  out["_used"] = Used;
  // The field has the same name as its struct; this-> makes plain that the member is meant.
  out["_limit"] = this->Limit;
  out["_type"] = Type;
  return out;
}

json::Value Invite::ToJSON() const {
  json::Value out = json::Value::object();
  out["email"] = Email;
  putText(out, "role", Role);
  return out;
}

// A null gives an empty invite instead of an error. An element of another kind is reported under
// the list's key "invites", while a wrong field inside the object is reported under its own key,
// such as "role".
errors::Result<Invite> Invite::FromJSON(const json::Value& value) {
  Invite out;
  if (value.is_null()) return out;
  if (!value.is_object()) return std::unexpected(kindError("invites", "an array of objects"));
  if (auto st = readText(value, "email", out.Email); !st) return std::unexpected(std::move(st.error()));
  if (auto st = readText(value, "role", out.Role); !st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Value User::ToJSON() const {
  json::Value out = json::Value::object();
  out["user"] = UserCID;
  putText(out, "role", Role);
  return out;
}

// Follows the same rules as Invite::FromJSON. The "user" text is kept as sent; its id is taken out
// and checked only in userToDB.
errors::Result<User> User::FromJSON(const json::Value& value) {
  User out;
  if (value.is_null()) return out;
  if (!value.is_object()) return std::unexpected(kindError("users", "an array of objects"));
  if (auto st = readText(value, "user", out.UserCID); !st) return std::unexpected(std::move(st.error()));
  if (auto st = readText(value, "role", out.Role); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Builds the document form of the answer. The key set, the order and the rules for leaving keys
// out are repeated by hand in WriteJSON, so a field added or changed here needs the same change
// there.
json::Value Account::ToJSON() const {
  json::Value out = json::Value::object();
  putOptional(out, "_account_uuid", AccountUUID);
  putOptional(out, "_auth_token", AuthToken);
  putOptional(out, "_kavu_data_url", KavuDataURL);
  putText(out, "_cid", CID);
  if (!ContactGroups.empty()) out["_contact_groups"] = ContactGroups;
  putOptional(out, "_created_on", CreatedOn);
  putText(out, "_owner", OwnerCID);
  putOptional(out, "_tolvar_cluster_id", TolvarClusterID);
  putOptional(out, "_trial_length", TrialLength);
  putText(out, "_ui_base_url", UIBaseURL);
  putList(out, "_usage", Usage);
  putOptional(out, "address1", Address1);
  putOptional(out, "address2", Address2);
  putOptional(out, "cc_email", CCEmail);
  putOptional(out, "city", City);
  putOptional(out, "country_code", Country);
  putOptional(out, "default_dashboard_uuid", DefaultDashboardUUID);
  putOptional(out, "default_dashboard_type", DefaultDashboardType);
  putOptional(out, "description", Description);
  if (Invites) putList(out, "invites", *Invites);
  putText(out, "name", Name);
  putOptional(out, "state_prov", StateProv);
  putOptional(out, "timezone", Timezone);
  if (Users) putList(out, "users", *Users);
  return out;
}

namespace {

void writeOptional(json::Stream& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out.Key(key).Text(*value);
}
template <class Int>
void writeOptional(json::Stream& out, std::string_view key, const std::optional<Int>& value) {
  if (value) out.Key(key).Integer(*value);
}
void writeText(json::Stream& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.Key(key).Text(value);
}
// Invites and members: objects whose first key is always written and whose "role" only when set.
template <class T>
void writeWithRoles(json::Stream& out, std::string_view key, const std::optional<std::vector<T>>& items,
                    std::string_view firstKey, std::string T::*first) {
  // Absent and empty lists both write nothing, which matches the guarded putList calls in ToJSON.
  if (!items || items->empty()) return;
  out.Key(key).BeginArray();
  for (const auto& item : *items) {
    out.BeginObject();
    // The member pointer selects Email or UserCID, which lets one function serve both lists. This
    // key is written even when its text is empty, as in the two ToJSON methods.
    out.Key(firstKey).Text(item.*first);
    writeText(out, "role", item.Role);
    out.EndObject();
  }
  out.EndArray();
}

}  // namespace

// Writes keys in the order of the statements, and that order must stay equal to ToJSON's. Each Key
// call has to be followed by exactly one value, so the conditions guard both together.
void Account::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  writeOptional(out, "_account_uuid", AccountUUID);
  writeOptional(out, "_auth_token", AuthToken);
  writeOptional(out, "_kavu_data_url", KavuDataURL);
  writeText(out, "_cid", CID);
  if (!ContactGroups.empty()) out.Key("_contact_groups").Texts(ContactGroups);
  writeOptional(out, "_created_on", CreatedOn);
  writeText(out, "_owner", OwnerCID);
  writeOptional(out, "_tolvar_cluster_id", TolvarClusterID);
  writeOptional(out, "_trial_length", TrialLength);
  writeText(out, "_ui_base_url", UIBaseURL);
  // The rows repeat Limit::ToJSON by hand: all three keys are written, even for a 0 or an empty
  // type.
  if (!Usage.empty()) {
    out.Key("_usage").BeginArray();
    for (const auto& limit : Usage) {
      out.BeginObject();
      out.Key("_used").Integer(limit.Used);
      out.Key("_limit").Integer(limit.Limit);
      out.Key("_type").Text(limit.Type);
      out.EndObject();
    }
    out.EndArray();
  }
  writeOptional(out, "address1", Address1);
  writeOptional(out, "address2", Address2);
  writeOptional(out, "cc_email", CCEmail);
  writeOptional(out, "city", City);
  writeOptional(out, "country_code", Country);
  writeOptional(out, "default_dashboard_uuid", DefaultDashboardUUID);
  writeOptional(out, "default_dashboard_type", DefaultDashboardType);
  writeOptional(out, "description", Description);
  writeWithRoles(out, "invites", Invites, "email", &Invite::Email);
  writeText(out, "name", Name);
  writeOptional(out, "state_prov", StateProv);
  writeOptional(out, "timezone", Timezone);
  writeWithRoles(out, "users", Users, "user", &User::UserCID);
  out.EndObject();
}

// Fills a fresh record and gives it out only when every listed key was read. Keys without a reader
// here, such as "_auth_token", "_created_on" and "_usage", can't enter the record from a body.
// Unlike a list element, a null body is refused.
errors::Result<Account> Account::FromJSON(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(kindError("account", "an object"));
  Account a;
  // All readers run, from left to right, before the loop looks at the first status. The order of
  // this list therefore decides which error is reported: with both "_cid" and "city" of a wrong
  // kind, the answer names "_cid".
  for (auto st : {readText(value, "_account_uuid", a.AccountUUID), readText(value, "_kavu_data_url", a.KavuDataURL),
                  readText(value, "_cid", a.CID), readText(value, "_owner", a.OwnerCID),
                  readInt(value, "_tolvar_cluster_id", a.TolvarClusterID),
                  readText(value, "_ui_base_url", a.UIBaseURL), readText(value, "address1", a.Address1),
                  readText(value, "address2", a.Address2), readText(value, "cc_email", a.CCEmail),
                  readText(value, "city", a.City), readText(value, "country_code", a.Country),
                  readText(value, "default_dashboard_uuid", a.DefaultDashboardUUID),
                  readText(value, "default_dashboard_type", a.DefaultDashboardType),
                  readText(value, "description", a.Description), readList(value, "invites", a.Invites),
                  readText(value, "name", a.Name), readText(value, "state_prov", a.StateProv),
                  readText(value, "timezone", a.Timezone), readList(value, "users", a.Users),
                  readInt(value, "metric_limit", a.MetricLimit)}) {
    // The elements of an initializer list are const, so the loop takes each status by value; the
    // error can then be moved out of that copy.
    if (!st) return std::unexpected(std::move(st.error()));
  }
  return a;
}

}  // namespace dravik::account
