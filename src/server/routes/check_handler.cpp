// The check routes: GET "/check" lists the account's checks, "/check/library" counts its active
// checks per module, and "/check/<id or UUID>" reads one check. Every other method or path under
// "/check" is answered 404.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "check/service.h"
#include "json/json.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/check.h"
#include "server/server.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

// Puts the check service behind the CheckService interface that the handlers call. Each method
// forwards its arguments and hands back the result unchanged, so rules and error texts belong to
// the service; a new service call needs a method both there and here.
class CheckServiceAdapter final : public CheckService {
 public:
  // The pointer must not be null: no method tests it before use. getCheckService returns early
  // when no service could be built.
  explicit CheckServiceAdapter(std::shared_ptr<check::Service> svc) : svc_(std::move(svc)) {}
  // The answer is a plain DeletedBundle and not a Result, so the "if (!x)" test used on other
  // calls does not apply to it.
  check::DeletedBundle DeleteCheckBundle(const request::Context& ctx, std::int32_t id) override {
    return svc_->DeleteCheckBundle(ctx, id);
  }
  errors::Result<check::CheckBundle> GetCheckBundleByID(const request::Context& ctx, std::int32_t id,
                                                        bool queryBroker, bool fetchBrokerState) override {
    return svc_->GetCheckBundleByID(ctx, id, queryBroker, fetchBrokerState);
  }
  errors::Result<check::CheckBundles> GetCheckBundles(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetCheckBundles(ctx, rawQuery);
  }
  errors::Result<check::Check> GetCheckByID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetCheckByID(ctx, id);
  }
  errors::Result<check::Check> GetCheckByUUID(const request::Context& ctx, std::string_view uuid) override {
    return svc_->GetCheckByUUID(ctx, uuid);
  }
  errors::Result<std::vector<check::CheckCount>> GetCheckCounts(const request::Context& ctx, bool bundles) override {
    return svc_->GetCheckCounts(ctx, bundles);
  }
  errors::Result<std::int32_t> GetCheckID(const request::Context& ctx, std::string_view uuid) override {
    return svc_->GetCheckID(ctx, uuid);
  }
  errors::Result<check::Checks> GetChecks(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetChecks(ctx, rawQuery);
  }
  // The bundle is taken by value and moved on, which spares a second copy; the two lists are only
  // lent for the call.
  errors::Result<check::CheckBundle> SaveCheckBundle(const request::Context& ctx, check::CheckBundle cb,
                                                     bool duplicate, bool testMode, bool replaceMode,
                                                     const std::vector<std::string>& dedupeParams,
                                                     const std::vector<std::string>& setMetricType) override {
    return svc_->SaveCheckBundle(ctx, std::move(cb), duplicate, testMode, replaceMode, dedupeParams, setMetricType);
  }
  errors::Result<check::CheckBundleMetrics> GetCheckBundleMetrics(const request::Context& ctx, std::int32_t id,
                                                                  bool getAvailFromDB, bool queryBroker,
                                                                  bool noCache) override {
    return svc_->GetCheckBundleMetrics(ctx, id, getAvailFromDB, queryBroker, noCache);
  }
  errors::Result<check::CheckBundleMetrics> SaveCheckBundleMetrics(const request::Context& ctx,
                                                                   check::CheckBundleMetrics req) override {
    return svc_->SaveCheckBundleMetrics(ctx, std::move(req));
  }
  errors::Result<check::CheckMoves> GetCheckMoves(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetCheckMoves(ctx, rawQuery);
  }
  errors::Result<check::CheckMove> GetCheckMoveByID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetCheckMoveByID(ctx, id);
  }
  // The move stays a pointer because the check move routes pass null when the body held no record;
  // it goes on as it came.
  errors::Result<check::CheckMove> SaveCheckMove(const request::Context& ctx, const check::CheckMove* move) override {
    return svc_->SaveCheckMove(ctx, move);
  }
  errors::Result<std::int64_t> DeleteCheckMove(const request::Context& ctx, std::int32_t id) override {
    return svc_->DeleteCheckMove(ctx, id);
  }
  // The cancel function goes back to the caller; the adapter keeps no hold on it.
  request::CancelFunc LoadCheckMoves(const request::Context& ctx) override { return svc_->LoadCheckMoves(ctx); }

 private:
  // Shared ownership keeps the service alive for as long as the adapter is.
  std::shared_ptr<check::Service> svc_;
};

// The closing slash is part of the match: "/check_move/12" does not start with "/check/" and so is
// never taken for a check.
constexpr std::string_view kCheckPrefix = "/check/";

void GetChecks(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  // The query string goes to the service unparsed, so filters and paging are decided there.
  auto checks = (*svc)->GetChecks(r.Ctx, r.RawQuery);
  if (!checks) return s.RespondError(checks.error(), w, r);
  // The header has to be set before the answer is written. It is sent only when the service
  // reports more items, never with a "false".
  if (checks->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  writeJSONList(s, w, r, 200, checks->List);
}

void GetCheckCounts(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  // The false is the adapter's "bundles" argument; this route has no way to ask for the other
  // count.
  auto counts = (*svc)->GetCheckCounts(r.Ctx, false);
  if (!counts) return s.RespondError(counts.error(), w, r);
  // Starting from an empty array makes an account without counts get [] and not null.
  json::Value list = json::Value::array();
  for (const auto& c : *counts) list.push_back(c.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

// "current" is no check: the rest is a UUID in any of its forms, or a positive id.
void GetCheckByID(Server& s, ResponseWriter& w, Request& r) {
  auto rest = pathRest(r, kCheckPrefix);
  if (!rest) return s.RespondError(rest.error(), w, r);
  // The UUID reading is tried first and the number only when it fails. For "/check/42" no UUID is
  // found, and parsePathID gives 42; text that is neither gets parsePathID's error.
  auto uuid = toolkit::ParseUUID(*rest);
  std::int32_t id = 0;
  if (!uuid) {
    auto parsed = parsePathID(*rest);
    if (!parsed) return s.RespondError(parsed.error(), w, r);
    id = *parsed;
  }
  // The service is built after the path has been read, so a bad id is refused without the cost of
  // one.
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  // The UUID is formatted again from its parsed value, so the service sees one spelling whatever
  // form the path used. The id is still 0 in that case and is not looked at.
  auto c = uuid ? (*svc)->GetCheckByUUID(r.Ctx, toolkit::FormatUUID(*uuid)) : (*svc)->GetCheckByID(r.Ctx, id);
  if (!c) return s.RespondError(c.error(), w, r);
  writeJSONAnswer(s, w, r, 200, c->ToJSON());
}

}  // namespace

// The service writes tag sets through the check package's view of the gateway, which the server's
// gateway object offers as one of its bases. A gateway without it leaves the reads working and
// refuses the tag writes.
CheckServiceFactory getCheckService = [](Server& s) -> std::shared_ptr<CheckService> {
  // Without a gateway object there is no service at all, not even for reads; only a gateway
  // lacking the check view gets the fallback below.
  auto gateway = s.Lumbra();
  if (!gateway) return nullptr;
  // The cast shares ownership with the gateway, so the object lives as long as the service holds
  // it.
  std::shared_ptr<check::Lumbra> tags = std::dynamic_pointer_cast<check::Lumbra>(gateway);
  auto svc = check::NewService(s.Log(), s.SQL(), tags ? std::move(tags) : check::UnavailableLumbra(), s.Cache(),
                               s.Tel());
  // Tested before adapting, because the adapter would call through a null pointer.
  if (!svc) return nullptr;
  return AdaptCheckService(std::move(svc));
};

// Wraps a service that already exists; the factory above uses it for the one it builds. The
// caller's reference is moved into the adapter.
std::shared_ptr<CheckService> AdaptCheckService(std::shared_ptr<check::Service> svc) {
  return std::make_shared<CheckServiceAdapter>(std::move(svc));
}

// Chooses the route from the exact path and wraps it with makeHandler. The list and the single
// check share the label "check", while the counts run under "check_counts".
void Server::CheckHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  if (r.Method == "GET") {
    if (path == "/check" || path == kCheckPrefix) {
      return makeHandler("check", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) {
        GetChecks(*this, w2, r2);
      })(w, r);
    }
    // This has to come before the prefix test below: "/check/library" also starts with "/check/"
    // and would otherwise be read as a check named "library" and refused as a bad id.
    if (path == "/check/library" || path == "/check/library/") {
      return makeHandler("check_counts", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) {
        GetCheckCounts(*this, w2, r2);
      })(w, r);
    }
    if (path.starts_with(kCheckPrefix) && path.size() > kCheckPrefix.size()) {
      return makeHandler("check", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) {
        GetCheckByID(*this, w2, r2);
      })(w, r);
    }
  }
  // Reached by every method other than GET and by GET paths that none of the tests took.
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
