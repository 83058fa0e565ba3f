// The snapshot route: GET "/snapshot?type=..&uuid=..&key=.." answers the rendered image of a
// shared graph, dashboard or worksheet whose share key the caller presents.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/snapshot.h"
#include "server/server.h"
#include "snapshot/snapshot.h"

namespace dravik::server {
namespace {

// Answers a snapshot request by handing its three query values to a service built for that
// request. SnapshotHandler matches method and path and runs the free GetSnapshot through
// makeHandler; that function gets its service by way of getSnapshotService and sends either the
// error or the snapshot's JSON. This adapter joins the concrete service to the interface the route
// calls. It forwards without a test, so the pointer it is given must not be null.
class SnapshotServiceAdapter final : public SnapshotService {
 public:
  explicit SnapshotServiceAdapter(std::shared_ptr<snapshot::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<snapshot::Snapshot> GetSnapshot(const request::Context& ctx, const std::string& type,
                                                 const std::string& uuid, const std::string& key) override {
    return svc_->GetSnapshot(ctx, type, uuid, key);
  }

 private:
  std::shared_ptr<snapshot::Service> svc_;
};

constexpr std::string_view kSnapshotLabel = "snapshot";

void GetSnapshot(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getSnapshotService, kSnapshotLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto shot = (*svc)->GetSnapshot(r.Ctx, r.QueryValue("type"), r.QueryValue("uuid"), r.QueryValue("key"));
  if (!shot) return s.RespondError(shot.error(), w, r);
  writeJSONAnswer(s, w, r, 200, shot->ToJSON());
}

}  // namespace

// When no service can be built the answer is null, not an adapter around null, which would fail on
// its first call.
SnapshotServiceFactory getSnapshotService = [](Server& s) -> std::shared_ptr<SnapshotService> {
  auto svc = snapshot::NewService(s.Log(), s.SQL(), s.Cache());
  if (!svc) return nullptr;
  return std::make_shared<SnapshotServiceAdapter>(std::move(svc));
};

void Server::SnapshotHandler(ResponseWriter& w, Request& r) {
  // Both spellings are compared whole, so GET /snapshot/abc ends in the not-found answer.
  if (r.Method == "GET" && (r.Path == "/snapshot" || r.Path == "/snapshot/")) {
    return makeHandler(std::string(kSnapshotLabel), r.Method, true, true,
                       [this](ResponseWriter& w2, Request& r2) { GetSnapshot(*this, w2, r2); })(w, r);
  }
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
