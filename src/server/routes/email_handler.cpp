// The e-mail route of the internal listener: POST "/email/<template>" sends the body's message with
// the template of the path.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "email/email.h"
#include "json/json.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/email.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Sends one templated message for each accepted post. The server method checks method and path,
// and the handler then takes the template name from the path, decodes the body and calls the
// service through the adapter. The adapter turns the service's pair of response and error into a
// single Result, which the handler answers as JSON or as an error.
class EmailServiceAdapter final : public EmailService {
 public:
  explicit EmailServiceAdapter(std::shared_ptr<email::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<email::Response> SendEmail(const request::Context& ctx, email::Message* msg) override {
    auto [response, err] = svc_->SendEmail(ctx, msg);
    if (err) return std::unexpected(std::move(*err));
    // No error and no response still counts as success and is answered with an empty Response.
    return response ? std::move(*response) : email::Response{};
  }

 private:
  std::shared_ptr<email::Service> svc_;
};

// Used both to match the route and to cut the template name off, so the two agree:
// "/email/welcome" leaves "welcome".
constexpr std::string_view kEmailPrefix = "/email/";

void PostSendEmail(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getEmailService, "email");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto name = pathRest(r, kEmailPrefix);
  if (!name) return s.RespondError(name.error(), w, r);
  if (name->empty()) {
    return s.RespondError(errors::New(errors::ErrInvalidValue, "invalid template value: " + *name), w, r);
  }
  auto doc = decodeBodyJSON(r);
  if (!doc) return s.RespondError(doc.error(), w, r);
  // Stays empty for a JSON null body, so the service gets a null pointer and refuses it itself.
  std::optional<email::Message> msg;
  if (!doc->is_null()) {
    auto read = email::Message::FromJSON(*doc);
    if (!read) return s.RespondError(bodyDecodeError(read.error()), w, r);
    msg = std::move(*read);
    // Set after decoding, so the path's template wins over one named in the body.
    msg->Template = *name;
  }
  auto sent = (*svc)->SendEmail(r.Ctx, msg ? &*msg : nullptr);
  if (!sent) return s.RespondError(sent.error(), w, r);
  writeJSONAnswer(s, w, r, 200, sent->ToJSON());
}

}  // namespace

EmailServiceFactory getEmailService = [](Server& s) -> std::shared_ptr<EmailService> {
  return std::make_shared<EmailServiceAdapter>(email::NewService(s.Log()));
};

void Server::EmailHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  // The size test leaves out "/email/" with nothing after it, which goes to NotFoundHandler.
  if (r.Method == "POST" && path.starts_with(kEmailPrefix) && path.size() > kEmailPrefix.size()) {
    return makeHandler("email", r.Method, true, true,
                       [this](ResponseWriter& w2, Request& r2) { PostSendEmail(*this, w2, r2); })(w, r);
  }
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
