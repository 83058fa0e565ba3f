// The broker routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/broker.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

BrokerServiceFactory getBrokerService = detail::pendingService<BrokerService>();

void Server::BrokerHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/broker", "broker"},
          {"GET", "/broker/", "broker"},
          {"GET", "/broker/*", "broker"},
          {"GET", "/provision_broker/*", "provision_broker"},
          {"PUT", "/provision_broker/*", "provision_broker"},
      },
      w, r);
}

void Server::BrokerInternalHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/broker_condition", "broker_condition"},
          {"GET", "/broker_condition/", "broker_condition"},
          {"PUT", "/broker_condition/*", "broker_condition"},
          {"GET", "/brimcast_tavos/*", "brimcast_tavos"},
      },
      w, r, [this](ResponseWriter& w2, Request& r2) { BrokerHandler(w2, r2); });
}

}  // namespace dravik::server
