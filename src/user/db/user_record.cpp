/*
 * Converts user records to and from the JSON text kept in the cache, and preferences to and from
 * JSON text of their own. Encoding builds a value from the user down through its accounts to their
 * roles and then writes it; decoding parses the text and walks the same levels. A missing or null
 * member leaves its field unset or at its default, while a member of the wrong type fails the
 * whole record. On such a failure cachedUser deletes the cache entry and the user is read from the
 * database.
 */
#include "user/db/user_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "toolkit/email_address.h"

namespace dravik::user::db {
namespace {

errors::Error decodeError(std::string message) { return errors::New(errors::ErrInvalidValue, std::move(message)); }

// Objects inside preferences are written with their keys sorted at every level, as a map would be.
json::Value sortedCopy(const json::Value& value) {
  if (value.is_object()) {
    // Holds pointers into value, so members are not copied just to be sorted. The order is by
    // bytes, which puts "Zoom" before "alpha".
    std::map<std::string, const json::Value*> members;
    for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = &it.value();
    json::Value out = json::Value::object();
    for (const auto& [key, member] : members) out[key] = sortedCopy(*member);
    return out;
  }
  // Elements keep their places, since array order carries meaning; just the objects inside them
  // are sorted.
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : value) out.push_back(sortedCopy(element));
    return out;
  }
  return value;
}

// Integers only: a fraction, a text or a value out of range is refused, as a typed decoder would.
template <class T>
errors::Result<T> integerOf(const json::Value& value, std::string_view key) {
  // Tested first because is_number_integer is true for unsigned values as well, and a large one
  // read as a signed 64-bit number would turn negative. With T as std::uint8_t, 255 passes and 256
  // is refused.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The upper bound is compared unsigned, so v < 0 has to be settled first or a negative number
    // would become a huge one. For std::int32_t, -5 passes both tests; for std::uint8_t, -1
    // already fails the lower bound.
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return static_cast<T>(v);
    }
  }
  return std::unexpected(decodeError(fmt::format("invalid value of \"{}\" in user record", key)));
}

// Leaves out untouched when the member is missing, null or invalid, so the caller's initial value
// stands.
template <class T>
errors::Status optionalInteger(const json::Value& object, std::string_view key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  auto v = integerOf<T>(*it, key);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

errors::Status optionalText(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(decodeError(fmt::format("invalid value of \"{}\" in user record", key)));
  out = it->get<std::string>();
  return {};
}

// Appends to out, and a failure midway leaves the earlier ids in it; the caller then gives up the
// whole account. Null in place of the list counts as absent, but a null element is refused.
errors::Status idList(const json::Value& object, std::string_view key, std::vector<std::int32_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(decodeError(fmt::format("invalid value of \"{}\" in user record", key)));
  for (const auto& element : *it) {
    auto id = integerOf<std::int32_t>(element, key);
    if (!id) return std::unexpected(id.error());
    out.push_back(*id);
  }
  return {};
}

// Map keys are account ids written in decimal.
errors::Result<std::int32_t> accountKey(std::string_view key) {
  std::int32_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  // The end must be compared because from_chars stops without an error at the first character it
  // cannot use: "12x" would otherwise pass as 12. A leading space or plus sign is refused, as is a
  // number beyond 32 bits.
  if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
    return std::unexpected(decodeError(fmt::format("invalid account id key \"{}\" in user record", key)));
  }
  return id;
}

// Keys in the order of their decimal text, as a map with integer keys is written.
template <class V>
std::vector<std::pair<std::string, const V*>> textKeyOrder(const std::map<std::int32_t, V>& map) {
  // The entries point into map, which must outlive them.
  std::vector<std::pair<std::string, const V*>> entries;
  entries.reserve(map.size());
  for (const auto& [id, value] : map) entries.emplace_back(std::to_string(id), &value);
  // The map iterates by number, so ids 1, 2 and 10 arrive in that order and leave as "1", "10",
  // "2".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

json::Value idArray(const std::vector<std::int32_t>& ids) {
  json::Value out = json::Value::array();
  for (auto id : ids) out.push_back(id);
  return out;
}

}  // namespace

// The role id is written even when it is 0; the other members appear when they are set.
json::Value Role::ToJSON() const {
  json::Value out = json::Value::object();
  out["role_id"] = RoleID;
  if (RoleName) out["role_name"] = *RoleName;
  if (Permissions) out["permission_bitmask"] = *Permissions;
  if (AccountID) out["account_id"] = *AccountID;
  return out;
}

errors::Result<Role> Role::FromJSON(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(decodeError("invalid role in user record"));
  Role role;
  // RoleID itself is not optional, so the id passes through a local optional, and a missing or
  // null one becomes 0.
  std::optional<std::int32_t> id;
  if (auto st = optionalInteger(value, "role_id", id); !st) return std::unexpected(st.error());
  role.RoleID = id.value_or(0);
  if (auto st = optionalText(value, "role_name", role.RoleName); !st) return std::unexpected(st.error());
  if (auto st = optionalInteger(value, "permission_bitmask", role.Permissions); !st) return std::unexpected(st.error());
  if (auto st = optionalInteger(value, "account_id", role.AccountID); !st) return std::unexpected(st.error());
  return role;
}

json::Value UserAccount::ToJSON() const {
  json::Value out = json::Value::object();
  if (AccountName) out["account_name"] = *AccountName;
  if (AccountURL) out["account_url"] = *AccountURL;
  // Empty id lists are left out, whereas "roles" is written even as an empty array. FromJSON gives
  // empty vectors either way, so nothing is lost.
  if (!AuthAccessFrom.empty()) out["authorized_access_from_accounts"] = idArray(AuthAccessFrom);
  if (!AuthAccessTo.empty()) out["authorized_access_to_accounts"] = idArray(AuthAccessTo);
  json::Value roles = json::Value::array();
  for (const auto& role : Roles) roles.push_back(role.ToJSON());
  out["roles"] = std::move(roles);
  return out;
}

errors::Result<UserAccount> UserAccount::FromJSON(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(decodeError("invalid account in user record"));
  UserAccount account;
  if (auto st = optionalText(value, "account_name", account.AccountName); !st) return std::unexpected(st.error());
  if (auto st = optionalText(value, "account_url", account.AccountURL); !st) return std::unexpected(st.error());
  if (auto st = idList(value, "authorized_access_from_accounts", account.AuthAccessFrom); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = idList(value, "authorized_access_to_accounts", account.AuthAccessTo); !st) {
    return std::unexpected(st.error());
  }
  // One invalid role fails the whole account, and through it the user record.
  if (auto it = value.find("roles"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(decodeError("invalid value of \"roles\" in user record"));
    for (const auto& element : *it) {
      auto role = Role::FromJSON(element);
      if (!role) return std::unexpected(role.error());
      account.Roles.push_back(std::move(*role));
    }
  }
  return account;
}

json::Value User::ToJSON() const {
  json::Value out = json::Value::object();
  out["user_id"] = UserID;
  if (Firstname) out["firstname"] = *Firstname;
  if (Lastname) out["lastname"] = *Lastname;
  if (Email) out["email"] = *Email;
  if (Password) out["password"] = *Password;
  if (Active) out["active"] = *Active;
  if (CreatedOn) out["created_on"] = *CreatedOn;
  if (ConfirmedOn) out["confirmed_on"] = *ConfirmedOn;
  if (EndedOn) out["ended_on"] = *EndedOn;
  if (ExtendedPermissions) out["extended_permissions"] = *ExtendedPermissions;
  // Set but empty preferences are left out and therefore read back as unset.
  if (Prefs && !Prefs->empty()) {
    json::Value prefs = json::Value::object();
    for (const auto& [key, value] : *Prefs) prefs[key] = sortedCopy(value);
    out["preferences"] = std::move(prefs);
  }
  if (IsAccountUser) out["is_account_user"] = *IsAccountUser;
  // An empty map is left out, so it reads back as unset and not as empty. getUserByID takes a
  // record with either map unset as lacking its roles and asks GetUserRoles again; a user with
  // roles but no authorized accounts is such a case.
  if (AuthorizedAccts && !AuthorizedAccts->empty()) {
    json::Value accounts = json::Value::object();
    for (const auto& [key, value] : textKeyOrder(*AuthorizedAccts)) accounts[key] = *value;
    out["authorized_accounts"] = std::move(accounts);
  }
  if (Roles && !Roles->empty()) {
    json::Value roles = json::Value::object();
    for (const auto& [key, value] : textKeyOrder(*Roles)) roles[key] = value->ToJSON();
    out["roles"] = std::move(roles);
  }
  if (Version) out["VERSION"] = *Version;
  return out;
}

// Members with unknown names are ignored. A record without a user id decodes with id 0, which
// getUserByID takes as telling nothing and reads afresh.
errors::Result<User> User::FromJSON(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(decodeError("user record is not a JSON object"));
  User user;
  std::optional<std::int32_t> id;
  if (auto st = optionalInteger(value, "user_id", id); !st) return std::unexpected(st.error());
  user.UserID = id.value_or(0);
  // Pairs each key with a pointer to its field, which works because all seven are optional
  // strings. The times stay text and are not checked here.
  for (auto [key, field] : {std::pair{"firstname", &user.Firstname}, std::pair{"lastname", &user.Lastname},
                            std::pair{"email", &user.Email}, std::pair{"password", &user.Password},
                            std::pair{"created_on", &user.CreatedOn}, std::pair{"confirmed_on", &user.ConfirmedOn},
                            std::pair{"ended_on", &user.EndedOn}}) {
    if (auto st = optionalText(value, key, *field); !st) return std::unexpected(st.error());
  }
  // Read as an integer, so JSON true or false is refused here and for is_account_user.
  if (auto st = optionalInteger(value, "active", user.Active); !st) return std::unexpected(st.error());
  if (auto st = optionalInteger(value, "extended_permissions", user.ExtendedPermissions); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = optionalInteger(value, "is_account_user", user.IsAccountUser); !st) return std::unexpected(st.error());
  if (auto st = optionalInteger(value, "VERSION", user.Version); !st) return std::unexpected(st.error());

  // Unlike a missing member, an empty object gives preferences that are set but empty.
  if (auto it = value.find("preferences"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(decodeError("invalid value of \"preferences\" in user record"));
    Preferences prefs;
    for (auto member = it->begin(); member != it->end(); ++member) prefs[member.key()] = member.value();
    user.Prefs = std::move(prefs);
  }
  if (auto it = value.find("authorized_accounts"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) {
      return std::unexpected(decodeError("invalid value of \"authorized_accounts\" in user record"));
    }
    AuthorizedAccounts accounts;
    for (auto member = it->begin(); member != it->end(); ++member) {
      auto key = accountKey(member.key());
      if (!key) return std::unexpected(key.error());
      // The flag must fit 0 to 255; a number outside that range fails the record instead of being
      // cut down.
      auto flag = integerOf<std::uint8_t>(member.value(), "authorized_accounts");
      if (!flag) return std::unexpected(flag.error());
      // Different texts can name one account, as "7" and "07" do; the entry met last then stays.
      accounts[*key] = *flag;
    }
    user.AuthorizedAccts = std::move(accounts);
  }
  if (auto it = value.find("roles"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(decodeError("invalid value of \"roles\" in user record"));
    AccountRoles roles;
    // The accounts are gathered in a local map and moved into the user after the last one has
    // decoded.
    for (auto member = it->begin(); member != it->end(); ++member) {
      auto key = accountKey(member.key());
      if (!key) return std::unexpected(key.error());
      auto account = UserAccount::FromJSON(member.value());
      if (!account) return std::unexpected(account.error());
      roles[*key] = std::move(*account);
    }
    user.Roles = std::move(roles);
  }
  return user;
}

// Id 0 passes because SaveUser takes it as a user still to be inserted. A missing email passes
// too, so a caller that requires one must test for it.
errors::Status User::Validate() const {
  if (UserID < 0) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid user ID"));
  if (Email && !toolkit::ParseEmailAddress(*Email)) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid user email " + *Email));
  }
  return {};
}

// Exceptions thrown while the value is built or written become an error result, so callers have
// just the Result to check.
errors::Result<std::string> EncodeUserRecord(const User& user) {
  try {
    json::WriteOptions options;
    options.escapeHTML = true;
    options.trailingNewline = true;
    return json::Write(user.ToJSON(), options);
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(e, errors::ErrCache, "unable to encode user record"));
  }
}

errors::Result<User> DecodeUserRecord(std::string_view text) {
  // Text that does not parse and JSON of the wrong shape both end as ErrInvalidValue; the message
  // tells them apart.
  auto value = json::ReadAll(text);
  if (!value) return std::unexpected(decodeError("unable to decode user record: " + value.error().message));
  return User::FromJSON(*value);
}

// Unlike User::ToJSON, which leaves empty preferences out, this writes an empty map as an object
// without members. A failure is reported as ErrInvalidValue, not as a cache error.
errors::Result<std::string> EncodePreferences(const Preferences& prefs) {
  try {
    json::Value out = json::Value::object();
    for (const auto& [key, value] : prefs) out[key] = sortedCopy(value);
    return json::Write(out);  // HTML characters escaped
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(e, errors::ErrInvalidValue, "unable to encode preferences"));
  }
}

errors::Result<std::optional<Preferences>> DecodePreferences(std::string_view text) {
  auto value = json::ReadAll(text);
  // The parse result is tested before it is dereferenced. Broken text and a value of another type,
  // such as an array, give the same error.
  if (!value || !(value->is_object() || value->is_null())) {
    return std::unexpected(decodeError("preferences are not a JSON object"));
  }
  // JSON null means no preferences and gives an empty optional, while an empty object gives an
  // empty map.
  if (value->is_null()) return std::optional<Preferences>();
  Preferences prefs;
  for (auto member = value->begin(); member != value->end(); ++member) prefs[member.key()] = member.value();
  return std::optional<Preferences>(std::move(prefs));
}

}  // namespace dravik::user::db
