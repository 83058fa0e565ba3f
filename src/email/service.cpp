/*
 * Sends a message in fixed steps: permission check, expansion of a legacy template, the HTTP API,
 * and the SMTP relay only if the API fails. The caller's message is changed in place on the way,
 * by the template step and by the header for the relay. When both ways fail, the caller gets the
 * API's response and error, and the relay's error is only logged.
 */
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "config/keys_checks_email.h"
#include "email/email.h"
#include "logger/log.h"
#include "request/accessors.h"

namespace dravik::email {
namespace {

constexpr std::string_view kLegacyTemplate = "mail-templates/";

// Logs "request processed" with the request's outline on every way out.
class Processed {
 public:
  Processed(logger::Logger& log, const request::Context& ctx, const Message& msg) : log_(log), ctx_(ctx), msg_(msg) {}
  // Reads the message when SendEmail ends, so the outline shows a template name as changed on the
  // way. Logger, context and message are held by reference and must outlive this object.
  ~Processed() {
    const logger::Data data{{"procedure", "SendEmail"}, {"request", msg_.Info().ToJSON()}};
    log_.Write(ctx_, logger::LvlDebug, logger::ErrorArg(), &data, "request processed");
  }
  Processed(const Processed&) = delete;
  Processed& operator=(const Processed&) = delete;

 private:
  logger::Logger& log_;
  const request::Context& ctx_;
  const Message& msg_;
};

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

SMTP fallbackRelay(Message& msg) {
  const std::string host = config::EmailSMTPMailhost();
  const bool relayOfTheAPI = lower(host).find("sparkpost") != std::string::npos;
  SMTP relay{.Host = host, .Port = config::EmailSMTPPort(), .Username = config::EmailSMTPUsername(),
             .Password = config::EmailSMTPPassword()};
  if (relay.Username.empty()) relay.Username = relayOfTheAPI ? "SMTP_Injection" : msg.From;
  if (relay.Password.empty() && relayOfTheAPI) relay.Password = config::EmailSparkPostAPIKey();
  if (relayOfTheAPI) {
    const json::Value header{{"campaign_id", msg.Template},
                             {"options", {{"click_tracking", true}, {"open_tracking", true}, {"transactional", true}}}};
    msg.Headers["X-MSYS-API"] = json::Write(header, {.escapeHTML = false});
  }
  return relay;
}

Service::Service(std::shared_ptr<logger::Logger> log) : log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log) { return std::make_shared<Service>(std::move(log)); }

SendResult Service::SendEmail(const request::Context& ctx, Message* msg) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return {std::nullopt, st.error()};
  if (msg == nullptr) {
    return {std::nullopt, errors::New(errors::ErrInvalidRequest, "invalid email request: null")};
  }
  // Comes after the two checks because it binds to *msg. A refused permission or a null message
  // therefore leaves no entry here.
  Processed processed(*log_, ctx, *msg);
  auto outline = [&] { return logger::Data{{"procedure", "SendEmail"}, {"request", msg->Info().ToJSON()}}; };

  // "mail-templates/welcome" becomes "welcome" and is expanded from files; a name without the
  // marker skips this step.
  if (auto at = msg->Template.find(kLegacyTemplate); at != std::string::npos) {
    msg->Template.erase(at, kLegacyTemplate.size());
    if (auto st = FromTemplate(msg); !st) {
      const logger::Data data{{"procedure", "SendEmail"}, {"request", msg->ToJSON()}};
      log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to process legacy template");
      Response r = Response::Failed(msg->RecipientCount(), st.error());
      // Taken before r is moved into the result, as it reads r's errors.
      auto asError = r.AsError();
      return {std::move(r), std::move(asError)};
    }
  }

  const SparkPost api{.Address = config::EmailSparkPostAddress(), .APIKey = config::EmailSparkPostAPIKey(),
                      .Timeout = config::EmailSparkPostTimeout()};
  auto [apiResponse, apiError] = api.Send(ctx, *msg);
  if (!apiError) return {std::move(apiResponse), std::nullopt};
  {
    const logger::Data data = outline();
    log_->Write(ctx, logger::LvlError, *apiError, &data, "unable to send email");
  }

  // Must follow the API attempt: it can add "X-MSYS-API" to the message's headers, which
  // SparkPost() would copy into the API request.
  const SMTP relay = fallbackRelay(*msg);
  auto [smtpResponse, smtpError] = relay.Send(ctx, *msg);
  if (!smtpError) return {std::move(smtpResponse), std::nullopt};
  const logger::Data data = outline();
  log_->Write(ctx, logger::LvlError, *smtpError, &data, "unable to send email via SMTP fallback");
  return {std::move(apiResponse), std::move(apiError)};
}

}  // namespace dravik::email
