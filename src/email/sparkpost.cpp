// Sending through the mail service's HTTP API: one connection per send, bounded by the request and
// by the sender's time-out.
#include <nlohmann/json.hpp>

#include "email/message.h"
#include "webclient/client.h"

namespace dravik::email {

// Every failure before the answer is decoded goes through failed(), which counts all recipients as
// failed. After that, the service's own errors and results are returned.
std::pair<Response, std::optional<errors::Error>> SparkPost::Send(const request::Context& ctx,
                                                                  const Message& msg) const {
  auto failed = [&](errors::Error err) -> std::pair<Response, std::optional<errors::Error>> {
    Response r = Response::Failed(msg.RecipientCount(), std::move(err));
    auto asError = r.AsError();
    return {std::move(r), std::move(asError)};
  };
  auto body = msg.SparkPost();
  if (!body) return failed(body.error());

  // An unset or negative time-out falls back to 30 seconds.
  const auto timeout = Timeout > std::chrono::nanoseconds::zero() ? Timeout : std::chrono::seconds(30);
  const webclient::Client client(timeout);
  auto answer = client.Post(ctx, Address + "/api/v1/transmissions/",
                            {{"Content-Type", "application/json"}, {"Authorization", APIKey}}, *body);
  if (!answer) return failed(errors::Wrap(answer.error(), errors::ErrEmail, "error sending email"));

  Response read;
  auto doc = json::ReadAll(answer->Body);
  // A JSON null passes and gives an empty Response; an array or a plain string is an error. This
  // runs before the status is looked at, so a 502 with an HTML body is reported as a decoding
  // failure.
  if (!doc || !(doc->is_object() || doc->is_null())) {
    return failed(errors::WrapForeign({doc ? "not an object" : doc.error().message, {}}, errors::ErrEmail,
                                      "unable to decode email send response body"));
  }
  if (doc->is_object()) {
    if (auto e = doc->find("errors"); e != doc->end() && e->is_array()) {
      for (const auto& item : *e) read.Errors.emplace_back(item);
    }
    if (auto r = doc->find("results"); r != doc->end() && r->is_object()) read.Results = *r;
  }
  // Below 400 no error is returned, though entries the service listed stay in read.Errors. From
  // 400 up the error is built from them, before read is moved.
  if (answer->Status < 400) return {std::move(read), std::nullopt};
  auto asError = read.AsError();
  return {std::move(read), std::move(asError)};
}

}  // namespace dravik::email
