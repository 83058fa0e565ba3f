// Share ids of shared dashboards, graphs and worksheets: "<kind>--<uuid>:<share key>", valid while
// the object's stored document lists the key.
#include <nlohmann/json.hpp>

#include "auth/service.h"
#include "json/json.h"
#include "request/context_keys.h"

namespace dravik::auth {

namespace {

// How one kind of share id is checked and refused. The views point at string literals in the table
// below, so they stay valid for the whole run.
struct ShareKind {
  std::string_view name;
  // The member of the stored document whose own members are the accepted share keys.
  std::string_view keysMember;
  std::string_view decodeFailure;
  std::string_view refusal;
};

// CheckShareID picks its store query by kind apart from this table, and a kind found here that is
// neither "dash" nor "graph" is looked up as a worksheet. A new entry therefore needs its own
// branch there too.
constexpr ShareKind kKinds[] = {
    {"dash", "access_configs", "unable to decode shared dashboard JSON: ", "unauthorized dashboard share id: "},
    {"graph", "access_keys", "unable to decode shared graph JSON: ", "unauthorized graph share id: "},
    {"ws", "access_keys", "unable to decode shared worksheet JSON: ", "unauthorized worksheet share id: "},
};

// The share id as refusals show it: the kind and id stay, the key after the colon does not, since a
// key refused for one object may open another and refusals reach the main log.
std::string maskedShareID(std::string_view shareID) {
  std::size_t dashes = shareID.find("--");
  std::size_t colon = shareID.find(':', dashes == std::string_view::npos ? 0 : dashes + 2);
  // For a text such as "a:b--c" no colon follows the dashes, so the first colon anywhere is the
  // cut and the result is "a:[REDACTED]".
  if (colon == std::string_view::npos) colon = shareID.find(':');
  if (colon == std::string_view::npos) return std::string(shareID);
  return std::string(shareID.substr(0, colon + 1)) + "[REDACTED]";
}

}  // namespace

errors::Result<Authentication> Service::CheckShareID(const request::Context& ctx, std::string_view shareID) {
  std::size_t dashes = shareID.find("--");
  std::size_t colon = dashes == std::string_view::npos ? std::string_view::npos : shareID.find(':', dashes + 2);
  if (dashes == std::string_view::npos || colon == std::string_view::npos)
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid share id: " + maskedShareID(shareID)));
  std::string_view kind = shareID.substr(0, dashes);
  // For "dash--ab12:k1" the dashes are at 4 and the colon at 10, so the uuid is the 10 - 4 - 2 = 4
  // characters from 6, "ab12", and the key starts at 11. The key may itself hold colons, as the
  // first one after the dashes ends the uuid.
  std::string_view uuid = shareID.substr(dashes + 2, colon - dashes - 2);
  std::string_view key = shareID.substr(colon + 1);

  const ShareKind* found = nullptr;
  for (const auto& k : kKinds)
    if (k.name == kind) found = &k;
  // An unknown kind is refused before the store is asked. The match is exact, so "Dash" is
  // unknown.
  if (found == nullptr)
    return std::unexpected(errors::New(errors::ErrForbidden, "invalid share id: " + maskedShareID(shareID)));

  errors::Result<db::SharedObject> object = kind == "dash"    ? db_->GetDashboardByUUID(ctx, nullptr, uuid)
                                            : kind == "graph" ? db_->GetGraphByUUID(ctx, nullptr, uuid)
                                                              : db_->GetWorksheetByUUID(ctx, nullptr, uuid);
  if (!object) return std::unexpected(std::move(object.error()));

  auto doc = json::ReadAll(object->JSON);
  if (!doc || !doc->is_object()) {
    std::string why = doc ? std::string("document is not a JSON object") : doc.error().message;
    return std::unexpected(errors::WrapForeign({why, {}}, errors::ErrInvalidValue,
                                               std::string(found->decodeFailure) + maskedShareID(shareID) + ": "));
  }
  auto keys = doc->find(found->keysMember);
  // The key must be a member name of the object; its value is not looked at. A missing member or
  // one of another type, such as an array, refuses like an unknown key.
  if (keys == doc->end() || !keys->is_object() || !keys->contains(key))
    return std::unexpected(errors::New(errors::ErrForbidden, std::string(found->refusal) + maskedShareID(shareID)));

  return makeAuthentication(ctx, db::AuthData{object->AccountID, 0, 0, request::PermRead, {}});
}

}  // namespace dravik::auth
