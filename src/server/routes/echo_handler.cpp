// The echo routes: POST "/echo" answers its own body, GET "/echo/redirect" redirects to "/".

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "echo/echo.h"
#include "json/json.h"
#include "logger/log.h"
#include "server/routes/echo.h"
#include "server/health/answer.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Answers the echo routes: the server method matches method and path, then runs a small handler
// inside makeHandler. For a post, the handler builds a service through getEchoService, passes it
// the whole body and writes the returned text as an Echo answer; the redirect uses no service. The
// adapter puts the concrete service behind the route's interface, so the handler depends only on
// what the factory gives.
class EchoServiceAdapter final : public EchoService {
 public:
  explicit EchoServiceAdapter(std::shared_ptr<echo::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::string> Echo(const request::Context& ctx, std::string_view msg) override {
    return svc_->Echo(ctx, msg);
  }

 private:
  std::shared_ptr<echo::Service> svc_;
};

// Uses the factory's result without a null test, so a function put in getEchoService must give a
// service.
void PostEcho(Server& s, ResponseWriter& w, Request& r) {
  std::shared_ptr<EchoService> svc = getEchoService(s);
  auto body = r.Body();
  if (!body) return s.RespondError(body.error(), w, r);
  auto msg = svc->Echo(r.Ctx, *body);
  if (!msg) return s.RespondError(msg.error(), w, r);
  writeAnswer(s, w, r, 200, Echo{std::move(*msg)}.JSON());
}

// The header stage has set a content type already, so the redirect carries no body.
void GetEchoRedirect(Server&, ResponseWriter& w, Request&) {
  w.Header().Set("Location", "/");
  w.WriteHeader(301);
}

}  // namespace

std::string Echo::JSON() const {
  json::Value doc = json::Value::object();
  // An empty message gives an object with no members, not a member holding an empty string.
  if (!Message.empty()) doc["message"] = Message;
  return json::Write(doc, {.escapeHTML = true, .trailingNewline = true, .indent = {}});
}

EchoServiceFactory getEchoService = [](Server& s) -> std::shared_ptr<EchoService> {
  return std::make_shared<EchoServiceAdapter>(echo::NewService(s.Log()));
};

// The method is part of the match: GET "/echo" goes to NotFoundHandler just like an unknown path.
void Server::EchoHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  if (r.Method == "GET" && (path == "/echo/redirect" || path == "/echo/redirect/")) {
    return makeHandler("echo", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) {
      GetEchoRedirect(*this, w2, r2);
    })(w, r);
  }
  if (r.Method == "POST" && (path == "/echo" || path == "/echo/")) {
    return makeHandler("echo", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) {
      PostEcho(*this, w2, r2);
    })(w, r);
  }
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
