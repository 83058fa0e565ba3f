// The one HTTPS client of the broker agents (Tavo) and their aggregators (Brimcast). It presents
// the service's client certificate, accepts only peers whose certificate chains to the service's
// private CA and carries an expected name, translates certificate names into addresses, limits
// the requests in flight per peer, traces, times and logs each request, and in dry-run mode only
// logs what it would send. The transport behind a Client is built once per peer and kept for the
// life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "vantrel/documents.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::vantrel {

// Certificate common name -> the address (host, or host and port) of the peer with that name.
using ClusterCNs = std::map<std::string, std::string>;

// One prepared request and its answer, as the pooled transport sees them.
struct HTTPRequest {
  std::string Method{};
  std::string URL{};
  std::string Body{};
  const request::Context* Ctx = nullptr;
};
struct HTTPResponse {
  long Status = 0;
  std::string StatusLine{};  // "404 Not Found"
  std::string Body{};
  std::string BodyError{};  // why the body did not arrive whole; empty when it did
};

// What a Client sends through.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual errors::Result<HTTPResponse> Do(const HTTPRequest& req) = 0;
};

class Client {
 public:
  // Use NewClient.
  Client(std::shared_ptr<HTTPClient> cli, std::string addr, std::shared_ptr<const ClusterCNs> cns,
         std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel);

  std::string Address() const;
  // The pooled transport stays the one chosen at creation.
  void SetAddress(std::string addr);
  bool Debug() const;
  void SetDebug(bool debug);
  void SetLog(std::shared_ptr<logger::Logger> log);

  // Sends one request to the address followed by "/" and path; op names its span, metric and log
  // lines. Gives the answer's bytes (none in dry-run mode).
  errors::Result<std::string> Do(const request::Context& ctx, std::string_view op, std::string_view method,
                                 std::string_view path, std::string_view body);

  // The admin operations. Extra parts go between an operation's fixed prefix and its identifier.
  using Parts = std::vector<std::string>;
  errors::Result<std::string> TavoGetConfig(const request::Context& ctx, const Parts& extra = {});
  errors::Result<Check> TavoShowCheck(const request::Context& ctx, std::string_view checkUUID, const Parts& extra = {});
  errors::Result<Check> TavoSubmitCheck(const request::Context& ctx, std::string_view checkUUID,
                                        std::string_view definition, const Parts& extra = {});
  errors::Result<Check> TavoTestCheck(const request::Context& ctx, std::string_view definition,
                                      const Parts& extra = {});
  errors::Status TavoDeleteCheck(const request::Context& ctx, std::string_view checkUUID, const Parts& extra = {});
  errors::Result<Filterset> TavoShowFilter(const request::Context& ctx, std::string_view id, const Parts& extra = {});
  errors::Result<Filterset> TavoSubmitFilter(const request::Context& ctx, std::string_view name,
                                             std::string_view definition, const Parts& extra = {});
  errors::Status TavoDeleteFilter(const request::Context& ctx, std::string_view id, const Parts& extra = {});
  errors::Result<Tavos> BrimcastShowTavos(const request::Context& ctx);
  errors::Result<Reverses> BrimcastShowReverse(const request::Context& ctx);
  errors::Result<SwimlaneConfig> SwimlaneGetConfig(const request::Context& ctx);
  errors::Status SwimlaneAddTolvarCluster(const request::Context& ctx, std::int32_t clusterID,
                                          const std::vector<std::string>& hosts);
  errors::Status SwimlaneDeleteTolvarCluster(const request::Context& ctx, std::int32_t clusterID);
  errors::Status SwimlaneAddTolvarClusterMap(const request::Context& ctx,
                                             const std::map<std::int32_t, std::int32_t>& accountMap);

  // The client's debug log line: "vantrel: " and the message, with the operation and address.
  void logf(const request::Context& ctx, std::string_view op, const errors::Error* err, std::string message) const;

 private:
  struct Snapshot {
    std::shared_ptr<HTTPClient> cli;
    std::string addr;
    std::shared_ptr<stats::Telemetry> tel;
  };
  Snapshot snapshot() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<HTTPClient> cli_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<stats::Telemetry> tel_;
  std::string addr_;
  std::shared_ptr<const ClusterCNs> cns_;
  bool debug_ = false;
};

// A client of the peer at addr ("https://host:port"); cns may be absent. A missing logger becomes
// the null logger. Never fails: unusable certificate files are logged and show as failing
// requests.
std::shared_ptr<Client> NewClient(std::string addr, std::shared_ptr<const ClusterCNs> cns,
                                  std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel);

// The pool key: the address followed by every CN and its address, CNs in ascending order.
std::string PoolKey(std::string_view addr, const ClusterCNs* cns);

}  // namespace dravik::vantrel
