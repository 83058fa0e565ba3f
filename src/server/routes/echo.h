// The echo route's view of its service, the answer record, and the factory that builds the
// service for each request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class EchoService {
 public:
  virtual ~EchoService() = default;
  virtual errors::Result<std::string> Echo(const request::Context& ctx, std::string_view msg) = 0;
};

// The answer of POST "/echo".
struct Echo {
  std::string Message;  // "message", left out when empty

  // One JSON object and a line feed, "<", ">" and "&" escaped.
  std::string JSON() const;
};

// Builds the echo service from the server's main logger; tests may put another function here
// before requests run.
using EchoServiceFactory = std::function<std::shared_ptr<EchoService>(Server&)>;
extern EchoServiceFactory getEchoService;

}  // namespace dravik::server
