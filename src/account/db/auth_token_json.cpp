// The API-token cache record's JSON form, in both writers' variants.
#include <nlohmann/json.hpp>

#include "account/db/auth_token.h"
#include "account/db/detail/json_fields.h"
#include "json/json.h"

namespace dravik::account::db {
namespace {

// Turns an API token record into JSON text and back, and judges whether a record is complete
// enough to use. The writer has two forms that differ in how they show an absent role name or
// salt, while one reader takes both. Reading is lenient: it keeps what it can and reports the
// first problem beside the record, so a caller has to look at both. The account flag keeps its
// JSON type across the trip, since it may be a boolean, a number, a text or something else.
constexpr std::string_view kRecord = "api auth token";

json::Value flagJSON(const FlagValue& flag) {
  return std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, OtherJSON>) {
          // A value of another kind is kept as JSON text, so it is parsed again here to go out as
          // structure and not as a quoted string. Text that does not parse becomes null.
          auto parsed = json::ReadAll(v.Text);
          return parsed ? *parsed : json::Value();
        } else {
          return json::Value(v);
        }
      },
      flag);
}

std::optional<FlagValue> flagOf(const json::Value& value) {
  // A null is treated like an absent flag, so the member is left out when the record is written
  // again.
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return FlagValue(value.get<bool>());
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // The flag holds signed 64-bit numbers, so a larger one would turn negative.
    // 9223372036854775808, one above the limit, is kept as a double instead, at the price of
    // exactness for some values.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return FlagValue(value.get<double>());
    }
    return FlagValue(value.get<std::int64_t>());
  }
  if (value.is_number_float()) return FlagValue(value.get<double>());
  if (value.is_string()) return FlagValue(value.get<std::string>());
  return FlagValue(OtherJSON{json::Write(value)});
}

}  // namespace

bool IsAccountTokenFlag(const std::optional<FlagValue>& flag) {
  if (!flag) return false;
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return v != 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string lower;
          for (char c : v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
          return lower != "0" && lower != "false" && lower != "f";
        } else {
          // An array or object kept as JSON text does not mark an account token.
          return false;
        }
      },
      *flag);
}

bool UsableCachedAuthToken(const AuthToken& t) {
  // The decoder accepts a record with members missing, so completeness is tested here. A token
  // without a role or without permissions fails even when all else is set, and so does a record of
  // an older version.
  return t.AuthTokenID != 0 && t.UserID != 0 && t.RoleID && t.TokenRole && t.TokenRole->Permissions &&
         t.Version >= AuthTokenVersion;
}

errors::Result<std::string> EncodeAuthToken(const AuthToken& t, AuthTokenForm form) {
  try {
    json::Value out = json::Value::object();
    out["auth_token_id"] = t.AuthTokenID;
    out["auth_token"] = t.Token;
    out["account_id"] = t.AccountID;
    if (t.IsAccountToken) out["is_account_token"] = flagJSON(*t.IsAccountToken);
    if (t.RoleID) out["role_id"] = *t.RoleID;
    if (t.TokenRole) {
      json::Value role = json::Value::object();
      role["role_id"] = t.TokenRole->RoleID;
      if (t.TokenRole->RoleName) {
        role["role_name"] = *t.TokenRole->RoleName;
      } else if (form == AuthTokenForm::AuthStore) {
        // This form writes the name even when there is none, as an empty text; the other form
        // leaves the member out. The salt below follows the same split, with null in place of the
        // empty text.
        role["role_name"] = "";
      }
      if (t.TokenRole->Permissions) role["permission_bitmask"] = *t.TokenRole->Permissions;
      if (t.TokenRole->AccountID) role["account_id"] = *t.TokenRole->AccountID;
      out["role"] = std::move(role);
    }
    if (!t.Status.empty()) out["token_status"] = t.Status;
    out["user_id"] = t.UserID;
    if (t.Salt) {
      out["salt"] = *t.Salt;
    } else if (form == AuthTokenForm::AuthStore) {
      out["salt"] = nullptr;
    }
    if (!t.Apps.empty()) {
      json::Value apps = json::Value::object();
      for (const auto& [name, allow] : t.Apps) apps[name] = allow;
      out["apps"] = std::move(apps);
    }
    if (t.Version != 0) out["_VERSION"] = t.Version;
    return json::Write(out, {.escapeHTML = true, .trailingNewline = true, .indent = {}});
  } catch (const std::exception& e) {
    // An exception raised while the value is built or written ends here and reaches the caller as
    // an error result.
    return std::unexpected(errors::Wrap(e, errors::ErrInvalidValue, "unable to encode api auth token"));
  }
}

AuthTokenDecoding DecodeAuthToken(std::string_view text) {
  AuthTokenDecoding out;
  auto parsed = json::ReadAll(text);
  if (!parsed) {
    out.Err = errors::WrapForeign({parsed.error().message, {}}, errors::ErrInvalidValue, "unable to decode api auth token");
    return out;
  }
  // A JSON null gives an empty record and no error; having no role id, it fails the completeness
  // test.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) {
    out.Err = errors::New(errors::ErrInvalidValue, "api auth token is not an object");
    return out;
  }
  const json::Value& o = *parsed;
  AuthToken& t = out.Token;
  // Only the first failure is kept, and reading goes on after it, so one bad member does not cost
  // the others.
  auto note = [&out](errors::Status st) {
    if (!st && !out.Err) out.Err = std::move(st.error());
  };
  note(detail::readPlain(o, kRecord, "auth_token_id", t.AuthTokenID));
  note(detail::readPlain(o, kRecord, "auth_token", t.Token));
  note(detail::readPlain(o, kRecord, "account_id", t.AccountID));
  // The flag may have any JSON type, so it is taken straight from the object and cannot fail,
  // unlike the typed members around it.
  if (auto it = o.find("is_account_token"); it != o.end()) t.IsAccountToken = flagOf(*it);
  note(detail::readOptional(o, kRecord, "role_id", t.RoleID));
  if (const json::Value* role = detail::member(o, "role")) {
    if (!role->is_object()) {
      note(std::unexpected(detail::memberError(kRecord, "role")));
    } else {
      Role r;
      note(detail::readPlain(*role, kRecord, "role_id", r.RoleID));
      note(detail::readOptional(*role, kRecord, "role_name", r.RoleName));
      note(detail::readOptional(*role, kRecord, "permission_bitmask", r.Permissions));
      note(detail::readOptional(*role, kRecord, "account_id", r.AccountID));
      // The role is attached even if one of its members could not be read; what is missing in it
      // stays at its default.
      t.TokenRole = std::move(r);
    }
  }
  note(detail::readPlain(o, kRecord, "token_status", t.Status));
  note(detail::readPlain(o, kRecord, "user_id", t.UserID));
  note(detail::readOptional(o, kRecord, "salt", t.Salt));
  if (const json::Value* apps = detail::member(o, "apps")) {
    if (!apps->is_object()) {
      note(std::unexpected(detail::memberError(kRecord, "apps")));
    } else {
      for (auto it = apps->begin(); it != apps->end(); ++it) {
        // From {"a": "allow", "b": null, "c": 1} the record gets a, passes over b in silence and
        // notes an error for c.
        if (it->is_string()) {
          t.Apps[it.key()] = it->get<std::string>();
        } else if (!it->is_null()) {
          note(std::unexpected(detail::memberError(kRecord, "apps")));
        }
      }
    }
  }
  note(detail::readPlain(o, kRecord, "_VERSION", t.Version));
  return out;
}

}  // namespace dravik::account::db
