// An e-mail request of another component of the service, and the two ways it leaves the system:
// the mail service's HTTP API and its SMTP relay. Both give the send result as a Response.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "json/json.h"
#include "request/context.h"

namespace dravik::email {

struct Attachment {
  std::string Name{};  // "name"
  std::string Type{};  // "type", a content type
  std::string Data{};  // "data", already base64

  json::Value ToJSON() const;
};

struct Address {
  std::string Email{};     // "email"
  std::string Name{};      // "name", left out when empty
  std::string HeaderTo{};  // "header_to", left out when empty

  json::Value ToJSON() const;
};

// "Name <address>" or a bare address: the text up to the first "<" (trimmed) is the name, the rest
// without its angle brackets the address; without "<" the whole text is the address.
Address ParseAddress(std::string_view text);

// What is logged of a request without its contents.
struct MessageInfo {
  std::optional<std::vector<std::string>> To{};  // "to", null when absent
  std::vector<std::string> CC{};                 // "cc", left out when empty
  std::vector<std::string> BCC{};                // "bcc", left out when empty
  std::string Template{};                        // "template", left out when empty
  std::string From{};                            // "from", left out when empty
  std::string ReplyTo{};                         // "reply_to", left out when empty
  std::string Subject{};                         // "subject", left out when empty

  json::Value ToJSON() const;
};

struct Message {
  std::optional<std::vector<std::string>> To{};
  std::vector<std::string> CC{};
  std::vector<std::string> BCC{};
  std::string Template{};
  std::string From{};
  std::string ReplyTo{};
  std::string Subject{};
  std::string Body{};
  std::map<std::string, std::string> Headers{};  // extra header fields
  std::map<std::string, std::string> Parts{};    // content type to content
  std::optional<json::Value> Data{};             // substitution data, an object
  std::vector<Attachment> Attachments{};

  MessageInfo Info() const;
  json::Value ToJSON() const;
  // A member of the wrong kind is refused with a text.
  static std::expected<Message, std::string> FromJSON(const json::Value& value);

  // The body of the HTTP API request: compact JSON, HTML-significant characters not escaped.
  errors::Result<std::string> SparkPost() const;
  // The SMTP message text, multipart with a fresh random boundary when it has parts or attachments.
  std::string Bytes() const;
  // The same with the given boundary.
  std::string Bytes(std::string_view boundary) const;

  // Every entry of To, CC and BCC.
  std::size_t RecipientCount() const;
};

// One entry of a send result's errors: what the mail service answered, or an error of ours.
using ResponseError = std::variant<json::Value, errors::Error>;

struct Response {
  std::vector<ResponseError> Errors{};  // "errors", left out when empty
  json::Value Results = json::Value::object();  // "results", left out when empty

  json::Value ToJSON() const;
  // "Email" (500) "unable to send email" with one nested error per usable entry of Errors.
  errors::Error AsError() const;

  // The result of a failed send: every recipient rejected, none accepted, the one error.
  static Response Failed(std::size_t recipients, ResponseError err);
};

struct SMTP {
  std::string Host{};
  std::string Port{};
  std::string Username{};
  std::string Password{};

  // Nothing is sent when a header text could end its line; every step ends by ctx's deadline.
  std::pair<std::optional<Response>, std::optional<errors::Error>> Send(const request::Context& ctx,
                                                                       const Message& msg) const;
};

struct SparkPost {
  std::string Address{};  // base address, no trailing slash
  std::string APIKey{};
  std::chrono::nanoseconds Timeout{0};  // 0: 30 seconds

  std::pair<Response, std::optional<errors::Error>> Send(const request::Context& ctx, const Message& msg) const;
};

}  // namespace dravik::email
