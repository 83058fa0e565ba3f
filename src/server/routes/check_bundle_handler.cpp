// The check bundle routes: the list, the per-module counts of active bundles, one bundle (with the
// agents' live state on request), create, update and delete. The writing routes carry no chain
// deadline: their service operations bound each of their steps themselves.

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "server/query_flag.h"
#include "server/resource_path.h"
#include "server/routes/check.h"
#include "server/server.h"
#include "toolkit/parse_number.h"
#include "toolkit/url_query.h"

namespace dravik::server {
namespace {

// Maps requests for check bundles to operations of the check service and answers in JSON.
// Server::CheckBundleHandler chooses the handler, its label and its time limit from method and
// path, and runs it through makeHandler. A handler first gets its service, then reads what it
// needs from the query, path or body, makes one service call and returns at the first error with
// RespondError. Create and update share SaveCheckBundle, told apart by a flag; like delete, they
// list the affected groups in a header that is set ahead of the body.
constexpr std::string_view kBundlePrefix = "/check_bundle/";
constexpr std::string_view kGroupsHeader = "X-Qorvanta-RuleSetGroupsModified";

bool isBundleItem(std::string_view path) { return path.starts_with(kBundlePrefix) && path.size() > kBundlePrefix.size(); }

// Keeps a repeated parameter in full: "dedupe_params=a&dedupe_params=b" gives {"a", "b"}, and an
// absent one gives an empty list.
std::vector<std::string> allValues(const toolkit::QueryValues& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? std::vector<std::string>{} : it->second;
}

errors::Result<std::int32_t> bundleID(const Request& r) {
  auto rest = pathRest(r, kBundlePrefix);
  if (!rest) return std::unexpected(rest.error());
  auto id = toolkit::ParseDecimalInt64(*rest);
  // The range is checked on the 64-bit number, before the cast below: 2147483647 passes, while 0
  // and 2147483648 are refused with ErrInvalidValue. Casting first would turn 2147483648 into a
  // negative id.
  if (!id || *id < 1 || *id > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid check bundle id value " + *rest));
  }
  return static_cast<std::int32_t>(*id);
}

void addGroupsHeader(ResponseWriter& w, const std::vector<std::int32_t>& groups) {
  // Add and not Set: groups 3 and 7 give two values of the header, where Set would leave only the
  // 7.
  for (std::int32_t g : groups) w.Header().Add(kGroupsHeader, std::to_string(g));
}

auto service(Server& s) { return resourceService(s, getCheckService, "check"); }

void GetCheckBundles(Server& s, ResponseWriter& w, Request& r) {
  auto svc = service(s);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto bundles = (*svc)->GetCheckBundles(r.Ctx, r.RawQuery);
  if (!bundles) return s.RespondError(bundles.error(), w, r);
  if (bundles->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  writeJSONList(s, w, r, 200, bundles->List);
}

void GetCheckBundleCounts(Server& s, ResponseWriter& w, Request& r) {
  auto svc = service(s);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto counts = (*svc)->GetCheckCounts(r.Ctx, true);
  if (!counts) return s.RespondError(counts.error(), w, r);
  json::Value list = json::Value::array();
  for (const auto& c : *counts) list.push_back(c.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

void GetCheckBundleByID(Server& s, ResponseWriter& w, Request& r) {
  auto svc = service(s);
  if (!svc) return s.RespondError(svc.error(), w, r);
  const auto q = queryValues(r);
  const bool queryBroker = queryFlag(q, "query_broker");
  const bool fetchState = queryFlag(q, "fetch_broker_state");
  auto id = bundleID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto cb = (*svc)->GetCheckBundleByID(r.Ctx, *id, queryBroker, fetchState);
  if (!cb) return s.RespondError(cb.error(), w, r);
  writeJSONAnswer(s, w, r, 200, cb->ToJSON());
}

// Create (no id) and update (the id of the path; the body's own "_cid" never counts).
void SaveCheckBundle(Server& s, ResponseWriter& w, Request& r, bool update) {
  auto svc = service(s);
  if (!svc) return s.RespondError(svc.error(), w, r);
  const auto q = queryValues(r);
  const bool duplicate = queryFlag(q, "duplicate");
  const bool testMode = queryFlag(q, "test_mode");
  const bool replaceMode = queryFlag(q, "replace_mode");
  const auto dedupeParams = allValues(q, "dedupe_params");
  const auto setMetricType = allValues(q, "set_metric_type");
  // Stays 0 for a create, where it is not read; an id taken from a path is at least 1.
  std::int32_t id = 0;
  if (update) {
    auto parsed = bundleID(r);
    if (!parsed) return s.RespondError(parsed.error(), w, r);
    id = *parsed;
  }
  // A body of JSON null leaves every field unset, as an empty object does.
  auto body = decodeRecordBody<check::CheckBundle>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  check::CheckBundle cb = body->value_or(check::CheckBundle{});
  // The id of the path goes in after this call, so whatever it clears, the CID of an update
  // stands: bundle 42 is saved as "/check_bundle/42".
  cb.NullReadOnly();
  if (update) cb.CID = std::string(kBundlePrefix) + std::to_string(id);
  auto saved = (*svc)->SaveCheckBundle(r.Ctx, std::move(cb), duplicate, testMode, replaceMode, dedupeParams,
                                       setMetricType);
  if (!saved) return s.RespondError(saved.error(), w, r);
  addGroupsHeader(w, saved->GroupsAffected);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void DeleteCheckBundleByID(Server& s, ResponseWriter& w, Request& r) {
  auto svc = service(s);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto id = bundleID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto deleted = (*svc)->DeleteCheckBundle(r.Ctx, *id);
  // This operation carries its error inside the result and not in an errors::Result, so Failure
  // has to be tested before the groups and the count are used.
  if (deleted.Failure) return s.RespondError(*deleted.Failure, w, r);
  // Absent groups become an empty list, so no header is added and "groups_affected" is written as
  // [] and not as null.
  const auto groups = deleted.GroupsAffected.value_or(std::vector<std::int32_t>{});
  addGroupsHeader(w, groups);
  json::Value answer = json::Value::object();
  answer["groups_affected"] = groups;
  answer["message"] = "check bundles deleted";
  answer["number"] = deleted.Count;
  answer["type"] = "delete";
  writeJSONAnswer(s, w, r, 200, answer);
}

}  // namespace

void Server::CheckBundleHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  const bool list = path == "/check_bundle" || path == kBundlePrefix;
  const auto route = [&](std::string_view label, bool timeLimit, void (*handler)(Server&, ResponseWriter&, Request&)) {
    makeHandler(std::string(label), r.Method, true, timeLimit,
                [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET") {
    if (list) return route("check_bundle", true, GetCheckBundles);
    // Has to be tested before isBundleItem, which also accepts "/check_bundle/library"; the
    // request would then fail in bundleID, since "library" is not a number.
    if (path == "/check_bundle/library" || path == "/check_bundle/library/") {
      return route("check_counts", true, GetCheckBundleCounts);
    }
    if (isBundleItem(path)) return route("check_bundle", true, GetCheckBundleByID);
  }
  if (r.Method == "PUT" && isBundleItem(path)) {
    // A lambda without captures converts to the plain function pointer that route takes; it is
    // needed here to fix the update argument.
    return route("check_bundle", false, [](Server& s, ResponseWriter& w2, Request& r2) { SaveCheckBundle(s, w2, r2, true); });
  }
  if (r.Method == "POST" && list) {
    return route("check_bundle", false, [](Server& s, ResponseWriter& w2, Request& r2) { SaveCheckBundle(s, w2, r2, false); });
  }
  if (r.Method == "DELETE" && isBundleItem(path)) return route("check_bundle", false, DeleteCheckBundleByID);
  // Also reached by a known path with an unserved method, such as PUT on "/check_bundle" or POST
  // on "/check_bundle/42".
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
