/*
 * Turns API-token records into the JSON text kept in the cache and back, and judges what was
 * decoded. Decoding first looks in a small per-thread store of recent texts; on a miss,
 * decodeRecord parses the text and hands the members it knows to a reader for their kind. A bad
 * member is noted as an error without stopping the others, so a partly filled record and an error
 * can come back together. ValidTokenRecord and IsAccountToken then interpret the decoded fields,
 * and AuthData reduces them to what a request JWT is made from.
 */
#include "auth/db/token_record.h"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "cache/keys.h"
#include "json/json.h"

namespace dravik::auth::db {

namespace {

// Reads one member into its field; the text of the failure when the member has the wrong kind.
// A null leaves the field as it was, as for a member that is missing.
using MemberError = std::optional<std::string>;

MemberError kindError(std::string_view name, std::string_view want, const json::Value& got) {
  return "cannot read " + std::string(got.type_name()) + " into member \"" + std::string(name) + "\" of type " +
         std::string(want);
}

// Accepts any JSON number that is whole and fits Int, however it was spelled: 7 and 7.0 both give
// 7, while 7.5 is refused. On failure the field keeps its earlier value.
template <class Int>
MemberError readInt(std::string_view name, const json::Value& v, Int& out) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) {
    // Unsigned values are compared as 64-bit unsigned, since a number above the signed 64-bit
    // maximum would wrap if read as signed. 2147483648 is refused for an int32 field but fits a
    // uint32 one.
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return kindError(name, "integer", v);
      out = static_cast<Int>(n);
      return std::nullopt;
    }
    auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
      return kindError(name, "integer", v);
    out = static_cast<Int>(n);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined behaviour. The limits of the 32-bit types used here are exact as doubles; those
    // of a 64-bit type would be rounded.
    if (std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        d <= static_cast<double>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(d);
      return std::nullopt;
    }
  }
  return kindError(name, "integer", v);
}

template <class Int>
MemberError readOptionalInt(std::string_view name, const json::Value& v, std::optional<Int>& out) {
  // Unlike readInt, a null clears the field here, because an optional can express absence and a
  // plain integer cannot.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Reading into a temporary keeps a failed member from leaving the optional engaged with a 0.
  Int value{};
  if (auto err = readInt(name, v, value)) return err;
  out = value;
  return std::nullopt;
}

MemberError readString(std::string_view name, const json::Value& v, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return kindError(name, "string", v);
  out = v.get<std::string>();
  return std::nullopt;
}

MemberError readOptionalString(std::string_view name, const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string value;
  if (auto err = readString(name, v, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

// Two channels carry failures: the return value says the role as a whole is no object, while
// failures of single members go straight into first, the caller's error slot, if it is still free.
// A role with a text for role_id and 3 for permission_bitmask is thus still stored, with RoleID 0
// and Permissions 3, and the error set.
MemberError readRole(const json::Value& v, std::optional<Role>& out, MemberError& first) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_object()) return kindError("role", "object", v);
  // Starts from the role already present, if there is one, so members that are missing from this
  // object keep their values.
  Role role = out.value_or(Role{});
  auto note = [&first](MemberError err) {
    if (err && !first) first = std::move(err);
  };
  for (const auto& [key, member] : v.items()) {
    if (key == "role_id") note(readInt("role_id", member, role.RoleID));
    else if (key == "role_name") note(readOptionalString("role_name", member, role.RoleName));
    else if (key == "permission_bitmask") note(readOptionalInt("permission_bitmask", member, role.Permissions));
    else if (key == "account_id") note(readOptionalInt("account_id", member, role.AccountID));
  }
  out = std::move(role);
  return std::nullopt;
}

MemberError readApps(const json::Value& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return kindError("apps", "object", v);
  // A value of the wrong kind is skipped and the first such failure is returned after the loop, so
  // the remaining applications are still collected.
  MemberError first;
  for (const auto& [key, member] : v.items()) {
    if (member.is_string()) {
      out[key] = member.get<std::string>();
    } else if (member.is_null()) {
      out[key] = "";
    } else if (!first) {
      first = kindError("apps", "string", member);
    }
  }
  return first;
}

DecodedTokenRecord decodeRecord(std::string_view value) {
  DecodedTokenRecord out;
  auto parsed = json::ReadAll(value);
  if (!parsed) {
    out.Error = parsed.error().message;
    return out;
  }
  // Valid JSON of another kind, a bare null included, is an error too, and the record stays at its
  // defaults.
  if (!parsed->is_object()) {
    out.Error = kindError("record", "object", *parsed);
    return out;
  }
  AuthToken& t = out.Record;
  // Keeps the first failure and drops later ones; decoding goes on in either case.
  auto note = [&out](MemberError err) {
    if (err && !out.Error) out.Error = std::move(err);
  };
  for (const auto& [key, member] : parsed->items()) {
    if (key == "auth_token_id") note(readInt("auth_token_id", member, t.AuthTokenID));
    else if (key == "auth_token") note(readString("auth_token", member, t.AuthToken));
    else if (key == "account_id") note(readInt("account_id", member, t.AccountID));
    else if (key == "is_account_token") {
      // The flag is kept as JSON text whatever its kind, so it causes no kind error here;
      // IsAccountToken gives it a meaning later.
      if (member.is_null()) t.IsAccountToken.reset();
      else t.IsAccountToken = RawJSON{json::Write(member, json::WriteOptions{false, false, {}})};
    } else if (key == "role_id") note(readOptionalInt("role_id", member, t.RoleID));
    else if (key == "role") note(readRole(member, t.Role, out.Error));
    else if (key == "token_status") note(readString("token_status", member, t.Status));
    else if (key == "user_id") note(readInt("user_id", member, t.UserID));
    else if (key == "salt") note(readOptionalString("salt", member, t.Salt));
    else if (key == "apps") note(readApps(member, t.Apps));
    else if (key == "_VERSION") note(readInt("_VERSION", member, t.Version));
  }
  return out;
}

// Every request that presents an API token reads the token's record from memcache and decodes it
// anew: a twenty-fifth of such a request's processor time. Decoding is a pure function of the
// record's bytes, so each thread keeps the last few texts it decoded with what they gave. The record
// itself is still fetched on every request: a revoked, changed or expired record gives other bytes
// (or none) and is decoded afresh, so nothing here can serve a token the cache no longer holds.
class DecodedRecords {
 public:
  // The pointer leads into entries_ and holds only until a later Remember overwrites that slot, so
  // the caller must copy the result before decoding anything else on this thread.
  const DecodedTokenRecord* Find(std::string_view value) const {
    for (const auto& entry : entries_)
      if (sameText(entry.value, value)) return &entry.decoded;
    return nullptr;
  }

  // Fills the slots in a ring: next_ runs 0, 1, 2, 3, 0, so a fifth text replaces the first. Call
  // it only after Find has missed, or the same text would take up two slots. Results with an error
  // are kept as well, since the same bytes would fail the same way.
  void Remember(std::string_view value, const DecodedTokenRecord& decoded) {
    entries_[next_] = {std::string(value), decoded};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  // The texts hold API tokens: compared without stopping at the first differing byte.
  static bool sameText(std::string_view kept, std::string_view given) {
    // An empty kept text marks an unused slot and must match nothing. The sizes have to agree
    // before CRYPTO_memcmp, which reads the same number of bytes from both sides.
    return !kept.empty() && kept.size() == given.size() && CRYPTO_memcmp(kept.data(), given.data(), given.size()) == 0;
  }

  struct Entry {
    std::string value;
    DecodedTokenRecord decoded;
  };
  std::array<Entry, 4> entries_{};
  std::size_t next_ = 0;
};

// One instance per thread, so lookups and replacements need no lock.
thread_local DecodedRecords decodedRecords;

}  // namespace

std::string TokenRecordKey(std::string_view token) { return cache::KeyAuthToken(token); }

AuthData AuthToken::AuthData() const {
  // The type is qualified because inside AuthToken the plain name AuthData means this method.
  db::AuthData data;
  data.AccountID = AccountID;
  data.UserID = UserID;
  data.TokenID = AuthTokenID;
  if (Role && Role->Permissions) data.Perm = *Role->Permissions;
  return data;
}

std::string EncodeTokenRecord(const AuthToken& token, TokenRecordForm form) {
  json::Value doc = json::Value::object();
  doc["auth_token_id"] = token.AuthTokenID;
  doc["auth_token"] = token.AuthToken;
  doc["account_id"] = token.AccountID;
  if (token.IsAccountToken) {
    // The kept text is parsed again so that the flag is written as a real JSON value and not as a
    // quoted string. Text that does not parse, or a null, leaves the member out.
    auto flag = json::ReadAll(token.IsAccountToken->Text);
    if (flag && !flag->is_null()) doc["is_account_token"] = std::move(*flag);
  }
  if (token.RoleID) doc["role_id"] = *token.RoleID;
  if (token.Role) {
    json::Value role = json::Value::object();
    role["role_id"] = token.Role->RoleID;
    // With OmitAbsentRoleName off, an absent name is written as an empty text, so it reads back as
    // a present but empty name.
    if (token.Role->RoleName) role["role_name"] = *token.Role->RoleName;
    else if (!form.OmitAbsentRoleName) role["role_name"] = "";
    if (token.Role->Permissions) role["permission_bitmask"] = *token.Role->Permissions;
    if (token.Role->AccountID) role["account_id"] = *token.Role->AccountID;
    doc["role"] = std::move(role);
  }
  if (!token.Status.empty()) doc["token_status"] = token.Status;
  doc["user_id"] = token.UserID;
  if (token.Salt) doc["salt"] = *token.Salt;
  else if (!form.OmitAbsentSalt) doc["salt"] = nullptr;
  if (!token.Apps.empty()) {
    json::Value apps = json::Value::object();
    for (const auto& [name, value] : token.Apps) apps[name] = value;  // the map is sorted
    doc["apps"] = std::move(apps);
  }
  if (token.Version != 0) doc["_VERSION"] = token.Version;
  json::WriteOptions options;
  options.escapeHTML = true;
  options.trailingNewline = true;
  return json::Write(doc, options);
}

DecodedTokenRecord DecodeTokenRecord(std::string_view value) {
  if (const DecodedTokenRecord* known = decodedRecords.Find(value)) return *known;
  DecodedTokenRecord out = decodeRecord(value);
  // An empty value could never be found again, and remembering it would push out a useful entry.
  if (!value.empty()) decodedRecords.Remember(value, out);
  return out;
}

// Role id 0 and permission bits 0 are accepted, since for these it matters only that they are
// present. With the minimum at 4, version 3 is passed over and version 5 is accepted. The decoding
// error is not seen here; a caller who cares about it must test it separately.
bool ValidTokenRecord(const AuthToken& token) {
  return token.AuthTokenID != 0 && token.UserID != 0 && token.RoleID.has_value() && token.Role.has_value() &&
         token.Role->Permissions.has_value() && token.Version >= AuthTokenVersion;
}

bool IsAccountToken(const std::optional<RawJSON>& flag) {
  if (!flag) return false;
  auto value = json::ReadAll(flag->Text);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  // The signedness is asked first so that numbers above the signed 64-bit range are read without
  // wrapping.
  if (value->is_number_integer()) return value->is_number_unsigned() ? value->get<std::uint64_t>() != 0
                                                                     : value->get<std::int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0;
  if (value->is_string()) {
    std::string text = value->get<std::string>();
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Texts are refused by a short list, not accepted by one: "F" and "False" give false after
    // lowering, while "no" gives true.
    return !(text == "0" || text == "false" || text == "f");
  }
  return false;
}

}  // namespace dravik::auth::db
