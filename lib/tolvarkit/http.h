// The library's own HTTP request and response records and the one-operation client interface that
// sends them. The request hook edits the request record before it goes out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request/context.h"
#include "tolvarkit/error.h"

namespace tolvarkit {

// Header fields by canonical name ("Content-Type", "X-Topo-0"), each with its values in order.
using Headers = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case, the
// others lower case. A name holding a blank or a character outside a token is left unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The first value of the field, or the empty text.
std::string HeaderValue(const Headers& headers, std::string_view name);
// Replaces the field's values with this one.
void SetHeader(Headers& headers, std::string_view name, std::string value);
// Appends a value after the field's existing ones.
void AddHeader(Headers& headers, std::string_view name, std::string value);

// The error of an ended context: "context canceled" when it was cancelled, else its passed deadline.
Error ContextEnded(const dravik::request::Context& ctx);

struct HTTPRequest {
  std::string Method;
  std::string URL;  // absolute
  Headers Header;
  std::optional<std::string> Body;
  bool Close = true;  // ask for the connection to close after the answer
  dravik::request::Context Ctx;  // ending it aborts the request

  // Set by the client when tracing or dumping is on for this request; each receives finished lines.
  std::function<void(const std::string& line)> Trace;
  std::function<void(const std::string& wire)> Dump;
};

struct HTTPResponse {
  int Status = 0;
  std::string StatusLine;  // "200 OK"
  Headers Header;
  std::string Body;
  // Set when the answer's head arrived but its body could not be read whole.
  std::optional<Error> BodyError;
};

class httpClient {
 public:
  virtual ~httpClient() = default;
  // Sends the request; an error when no answer arrived.
  virtual Result<HTTPResponse> Do(HTTPRequest& request) = 0;
};

struct httpClientSettings {
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds Timeout{0};
};

// The libcurl client with the settings of a new client.
std::shared_ptr<httpClient> newCurlHTTPClient(httpClientSettings settings);

}  // namespace tolvarkit
