// The account cache record's JSON form.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "account/db/account.h"
#include "account/db/detail/json_fields.h"
#include "json/json.h"

namespace dravik::account::db {
namespace {

// Turns an Account into the JSON text kept in the cache and back, and converts preferences between
// one JSON object and a map that holds each value as its own JSON text. EncodeAccount and
// DecodeAccount must agree on every key and on its form, since a field changed on one side alone
// is lost or refused on the other. Preferences pass through canonical on their way in, from the
// database as well as from the cache, so both sources give the same texts. The name below is
// handed to the field readers and to memberError.
constexpr std::string_view kRecord = "account";

// Objects with their keys in ascending order at every level and every number as a double: the
// form in which the service's other readers write preferences back.
json::Value canonical(const json::Value& value) {
  if (value.is_object()) {
    // The map does the sorting, and holds pointers so that nested values are not copied before the
    // recursive call builds their new form. The pointers stay valid because value is not changed
    // meanwhile.
    std::map<std::string, const json::Value*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
    json::Value out = json::Value::object();
    for (const auto& [key, item] : sorted) out[key] = canonical(*item);
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    // Array items are rewritten too but keep their places, since order carries meaning in an
    // array: [{"b":1,"a":2}] changes inside the object only.
    for (const auto& item : value) out.push_back(canonical(item));
    return out;
  }
  // Integers become doubles as well, so whole numbers beyond 2^53 may be rounded: 9007199254740993
  // turns into 9007199254740992.
  if (value.is_number()) return json::Value(value.get<double>());
  return value;
}

// Writes the ids as object keys with their flags as values. An empty set writes no key at all,
// which readSet takes as nothing to add.
void putSet(json::Value& out, std::string_view key, const std::map<std::int32_t, std::uint8_t>& set) {
  if (set.empty()) return;
  // Sorted as texts, as the keys are written.
  std::map<std::string, std::uint8_t> byText;
  // Text order differs from the numeric order of the incoming map: ids 2 and 10 are written as
  // "10" and then "2".
  for (const auto& [id, flag] : set) byText[std::to_string(id)] = flag;
  json::Value object = json::Value::object();
  for (const auto& [id, flag] : byText) object[id] = flag;
  out[std::string(key)] = std::move(object);
}

// Reverses putSet. Entries read before a failure stay in out, so the caller must drop the whole
// result on error, as DecodeAccount does.
errors::Status readSet(const json::Value& object, std::string_view key, std::map<std::int32_t, std::uint8_t>& out) {
  const json::Value* value = detail::member(object, key);
  if (value == nullptr) return {};
  if (!value->is_object()) return std::unexpected(detail::memberError(kRecord, key));
  for (auto it = value->begin(); it != value->end(); ++it) {
    std::optional<std::int32_t> parsed;
    // readQuotedInteger reads a named member of an object, so the key is wrapped in a small object
    // to be parsed by the same rules as the other quoted integers. A key that yields no id fails
    // the whole set.
    json::Value holder = {{"id", it.key()}};
    if (!detail::readQuotedInteger(holder, kRecord, "id", parsed) || !parsed) {
      return std::unexpected(detail::memberError(kRecord, key));
    }
    std::uint8_t flag = 0;
    // A null flag is accepted and stored as 0, so the id still counts as a member of the set; any
    // other value must be readable as an integer that fits the flag.
    if (!it.value().is_null() && !detail::readInteger(it.value(), flag)) {
      return std::unexpected(detail::memberError(kRecord, key));
    }
    out[*parsed] = flag;
  }
  return {};
}

// An unset optional leaves its key out instead of writing null, while a set but empty string is
// still written.
template <class T>
void put(json::Value& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[std::string(key)] = *value;
}

}  // namespace

// Splits the object at its top level only: {"theme":"dark","grid":{"b":1,"a":2}} gives two
// entries, where the text for theme keeps its JSON quotes and the one for grid is a whole object
// with a before b. Text that fails to parse, or parses to something other than an object, is an
// error.
errors::Result<PreferenceMap> DecodePreferences(std::string_view text) {
  auto parsed = json::ReadAll(text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "preferences are not a JSON object"));
  }
  PreferenceMap out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) out[it.key()] = json::Write(canonical(it.value()));
  return out;
}

std::string EncodePreferences(const PreferenceMap& preferences) {
  json::Value object = json::Value::object();
  for (const auto& [key, text] : preferences) {
    auto value = json::ReadAll(text);
    // A text that does not parse is written as null and its key is kept, so this function cannot
    // fail. EncodeAccount treats the same case as an error.
    object[key] = value ? *value : json::Value();
  }
  return json::Write(object);
}

errors::Result<std::string> EncodeAccount(const Account& a) {
  // Exceptions thrown while the value is built or written are turned into an error result below,
  // so callers need to check only the Result.
  try {
    json::Value out = json::Value::object();
    // The id is written as a string, as billing_cycle_months is further down; DecodeAccount reads
    // exactly these two with readQuotedInteger. Changing one side alone would make stored records
    // unreadable.
    out["account_id"] = std::to_string(a.AccountID);
    put(out, "account_name", a.AccountName);
    put(out, "status", a.Status);
    put(out, "payment_method", a.PaymentMethod);
    put(out, "created_on", a.CreatedOn);
    put(out, "created_on_epoch", a.CreatedOnEpoch);
    put(out, "ended_on", a.EndedOn);
    put(out, "ended_on_epoch", a.EndedOnEpoch);
    put(out, "level_of_continuity", a.LevelOfContinuity);
    put(out, "account_timezone", a.AccountTimezone);
    put(out, "account_owner", a.AccountOwner);
    put(out, "account_owner_email", a.AccountOwnerEmail);
    put(out, "technical_contact", a.TechnicalContact);
    put(out, "billing_contact", a.BillingContact);
    put(out, "administrative_contact", a.AdministrativeContact);
    put(out, "account_url", a.AccountURL);
    put(out, "address1", a.Address1);
    put(out, "address2", a.Address2);
    put(out, "city", a.City);
    put(out, "state_prov", a.StateProv);
    put(out, "country_code", a.CountryCode);
    put(out, "postal_code", a.PostalCode);
    put(out, "phone", a.Phone);
    put(out, "extension", a.Extension);
    put(out, "description", a.Description);
    put(out, "billing_cycle_start_on", a.BillingCycleStartOn);
    put(out, "billing_cycle_start_on_epoch", a.BillingCycleStartOnEpoch);
    // Unset and empty lists are both left out, so a decoded record cannot tell them apart.
    if (a.Permissions && !a.Permissions->empty()) out["permissions"] = *a.Permissions;
    put(out, "billing_cycle", a.BillingCycle);
    if (a.BillingCycleMonths) out["billing_cycle_months"] = std::to_string(*a.BillingCycleMonths);
    if (!a.Preferences.empty()) {
      json::Value prefs = json::Value::object();
      for (const auto& [key, text] : a.Preferences) {
        // The stored text is parsed again so that it is nested as a real JSON value and not as a
        // quoted string. One bad text fails the whole record, and so nothing gets cached for it.
        auto value = json::ReadAll(text);
        if (!value) {
          return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid preference value of " + key));
        }
        prefs[key] = std::move(*value);
      }
      out["preferences"] = std::move(prefs);
    }
    put(out, "cc_email", a.CCEmail);
    put(out, "auto_add_multiplier", a.AutoAddMultiplier);
    put(out, "account_uuid", a.AccountUUID);
    put(out, "require_auth_type", a.RequireAuthType);
    put(out, "tolvar_cluster_id", a.TolvarClusterID);
    putSet(out, "authorized_access_from_accounts", a.AuthAccessFrom);
    putSet(out, "authorized_access_to_accounts", a.AuthAccessTo);
    put(out, "metric_limit", a.MetricLimit);
    put(out, "metrics_used", a.MetricsUsed);
    put(out, "default_dashboard_uuid", a.DefaultDashboardUUID);
    put(out, "default_dashboard_type", a.DefaultDashboardType);
    put(out, "kavu_data_url", a.KavuDataURL);
    // Written unconditionally, because GetAccountByID compares it with AccountRecordVersion to
    // refuse records in an older form.
    out["VERSION"] = a.Version;
    return json::Write(out, {.escapeHTML = true, .trailingNewline = true, .indent = {}});
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(e, errors::ErrInvalidValue, "unable to encode account"));
  }
}

// Has three outcomes that GetAccountByID handles differently: an error for text it cannot use, an
// empty optional for a JSON null, and otherwise the account. It checks form only; whether the id
// and version fit is left to the caller.
errors::Result<std::optional<Account>> DecodeAccount(std::string_view text) {
  auto parsed = json::Read(text);
  if (!parsed) {
    return std::unexpected(errors::WrapForeign({parsed.error().message, {}}, errors::ErrInvalidValue,
                                               "unable to decode account"));
  }
  if (parsed->is_null()) return std::optional<Account>();
  if (!parsed->is_object()) return std::unexpected(errors::New(errors::ErrInvalidValue, "account is not an object"));
  const json::Value& o = *parsed;
  Account a;
  std::optional<std::int32_t> id;
  errors::Status st = detail::readQuotedInteger(o, kRecord, "account_id", id);
  // Without an id, AccountID keeps its default and decoding goes on; the caller compares it with
  // the id it asked for.
  if (id) a.AccountID = *id;
  // Keeps the first failure and ignores later ones. The argument is evaluated before the call, so
  // fields after a failure are still read: with both status and city malformed, the error returned
  // is the one for status.
  auto step = [&st](errors::Status next) {
    if (st && !next) st = std::move(next);
  };
  step(detail::readOptional(o, kRecord, "account_name", a.AccountName));
  step(detail::readOptional(o, kRecord, "status", a.Status));
  step(detail::readOptional(o, kRecord, "payment_method", a.PaymentMethod));
  step(detail::readOptional(o, kRecord, "created_on", a.CreatedOn));
  step(detail::readOptional(o, kRecord, "created_on_epoch", a.CreatedOnEpoch));
  step(detail::readOptional(o, kRecord, "ended_on", a.EndedOn));
  step(detail::readOptional(o, kRecord, "ended_on_epoch", a.EndedOnEpoch));
  step(detail::readOptional(o, kRecord, "level_of_continuity", a.LevelOfContinuity));
  step(detail::readOptional(o, kRecord, "account_timezone", a.AccountTimezone));
  step(detail::readOptional(o, kRecord, "account_owner", a.AccountOwner));
  step(detail::readOptional(o, kRecord, "account_owner_email", a.AccountOwnerEmail));
  step(detail::readOptional(o, kRecord, "technical_contact", a.TechnicalContact));
  step(detail::readOptional(o, kRecord, "billing_contact", a.BillingContact));
  step(detail::readOptional(o, kRecord, "administrative_contact", a.AdministrativeContact));
  step(detail::readOptional(o, kRecord, "account_url", a.AccountURL));
  step(detail::readOptional(o, kRecord, "address1", a.Address1));
  step(detail::readOptional(o, kRecord, "address2", a.Address2));
  step(detail::readOptional(o, kRecord, "city", a.City));
  step(detail::readOptional(o, kRecord, "state_prov", a.StateProv));
  step(detail::readOptional(o, kRecord, "country_code", a.CountryCode));
  step(detail::readOptional(o, kRecord, "postal_code", a.PostalCode));
  step(detail::readOptional(o, kRecord, "phone", a.Phone));
  step(detail::readOptional(o, kRecord, "extension", a.Extension));
  step(detail::readOptional(o, kRecord, "description", a.Description));
  step(detail::readOptional(o, kRecord, "billing_cycle_start_on", a.BillingCycleStartOn));
  step(detail::readOptional(o, kRecord, "billing_cycle_start_on_epoch", a.BillingCycleStartOnEpoch));
  if (const json::Value* perms = detail::member(o, "permissions")) {
    if (!perms->is_array()) {
      step(std::unexpected(detail::memberError(kRecord, "permissions")));
    } else {
      std::vector<std::string> list;
      for (const auto& item : *perms) {
        if (!item.is_string()) {
          step(std::unexpected(detail::memberError(kRecord, "permissions")));
          // The items gathered so far are still stored below, but the recorded failure keeps the
          // account from being returned.
          break;
        }
        list.push_back(item.get<std::string>());
      }
      a.Permissions = std::move(list);
    }
  }
  step(detail::readOptional(o, kRecord, "billing_cycle", a.BillingCycle));
  step(detail::readQuotedInteger(o, kRecord, "billing_cycle_months", a.BillingCycleMonths));
  if (const json::Value* prefs = detail::member(o, "preferences")) {
    if (!prefs->is_object()) {
      step(std::unexpected(detail::memberError(kRecord, "preferences")));
    } else {
      // Uses the same steps as DecodePreferences, so a record read from the cache carries the same
      // preference texts as one read from the row, even if another writer ordered the keys
      // differently.
      for (auto it = prefs->begin(); it != prefs->end(); ++it) a.Preferences[it.key()] = json::Write(canonical(it.value()));
    }
  }
  step(detail::readOptional(o, kRecord, "cc_email", a.CCEmail));
  step(detail::readOptional(o, kRecord, "auto_add_multiplier", a.AutoAddMultiplier));
  step(detail::readOptional(o, kRecord, "account_uuid", a.AccountUUID));
  step(detail::readOptional(o, kRecord, "require_auth_type", a.RequireAuthType));
  step(detail::readOptional(o, kRecord, "tolvar_cluster_id", a.TolvarClusterID));
  step(readSet(o, "authorized_access_from_accounts", a.AuthAccessFrom));
  step(readSet(o, "authorized_access_to_accounts", a.AuthAccessTo));
  step(detail::readOptional(o, kRecord, "metric_limit", a.MetricLimit));
  step(detail::readOptional(o, kRecord, "metrics_used", a.MetricsUsed));
  step(detail::readOptional(o, kRecord, "default_dashboard_uuid", a.DefaultDashboardUUID));
  step(detail::readOptional(o, kRecord, "default_dashboard_type", a.DefaultDashboardType));
  step(detail::readOptional(o, kRecord, "kavu_data_url", a.KavuDataURL));
  step(detail::readPlain(o, kRecord, "VERSION", a.Version));
  // Checked once after all fields, so a partly filled account never reaches the caller.
  if (!st) return std::unexpected(std::move(st.error()));
  return std::optional<Account>(std::move(a));
}

}  // namespace dravik::account::db
