// The e-mail service: sends the e-mail requests of other components of the service through the mail
// service's HTTP API, falling back to its SMTP relay, after expanding a file template when the
// request names one. Settings are read at every send.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "email/message.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"

namespace dravik::email {

// A send's result: the response when there is one, and the error when it failed.
using SendResult = std::pair<std::optional<Response>, std::optional<errors::Error>>;

class Service {
 public:
  explicit Service(std::shared_ptr<logger::Logger> log);

  SendResult SendEmail(const request::Context& ctx, Message* msg);
  // Expands the file template the message's Template names into its "text/plain" and "text/html"
  // parts, after adding the standard template values to its data.
  errors::Status FromTemplate(Message* msg);

 private:
  std::shared_ptr<logger::Logger> log_;
};

// An absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log);

// The SMTP sender of the fallback, from the settings: a relay of the mail service itself (its host
// names it) takes its injection user and the API key unless they are set, and the message gets the
// API's options in an "X-MSYS-API" header; any other relay takes the message's sender as user.
SMTP fallbackRelay(Message& msg);

// The expansion of one template text (markers already converted) with the data, in text or HTML
// form, includes read from the folder with the extension (".txt" or ".html").
struct Expansion {
  const json::Value& Data;
  bool HTML = false;
  std::string IncludeDir;
  std::string Extension;
};
errors::Result<std::string> Expand(std::string_view text, const Expansion& how);

// The file dir/name as a lexically cleaned path, or none when it lies outside dir or the name holds
// a NUL: such a name counts as a missing file.
std::optional<std::string> TemplatePath(std::string_view dir, std::string_view name);

}  // namespace dravik::email
