// The data routes. The metric data reads and fetches still answer "Development" (501); paths and
// methods that no route takes are answered 404. The factory builds the data service for them and
// for the ZELK route.
#include "server/routes/data.h"

#include "data/service.h"
#include "logger/log.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {
namespace {

class DataServiceAdapter final : public DataService {
 public:
  explicit DataServiceAdapter(std::shared_ptr<data::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::optional<data::DF4Result>> GetZELK(const request::Context& ctx, std::string_view rawQuery,
                                                          bool& cached) override {
    return svc_->GetZELK(ctx, rawQuery, cached);
  }

 private:
  std::shared_ptr<data::Service> svc_;
};

}  // namespace

DataServiceFactory getDataService = [](Server& s) -> std::shared_ptr<DataService> {
  auto svc = data::NewService(s.Log(), std::dynamic_pointer_cast<data::Lumbra>(s.Lumbra()), s.Cache(), s.Tel());
  if (!svc) return nullptr;
  return std::make_shared<DataServiceAdapter>(std::move(svc));
};

void Server::DataHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"POST", "/data/fetch", "fetch"},
          {"POST", "/data/fetch/", "fetch"},
          {"GET", "/data/*", "data"},
      },
      w, r);
}

}  // namespace dravik::server
