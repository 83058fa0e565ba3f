#include "server/resource_path.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "server/health/answer.h"
#include "toolkit/url_query.h"

namespace dravik::server {

errors::Result<std::string> pathRest(const Request& r, std::string_view prefix) {
  auto path = toolkit::PathUnescape(r.Path);
  if (!path) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid path " + r.Path));
  std::string text = std::move(*path);
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return text;
}

errors::Result<std::int32_t> parsePathID(std::string_view text) {
  std::string_view digits = text;
  // A leading plus sign is a sign like the minus; from_chars takes only the minus.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int32_t id = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, id);
  const bool bareSign = text.starts_with('+') && digits.starts_with('-');
  if (digits.empty() || bareSign || ec != std::errc() || at != end || id < 1) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid id value " + std::string(text)));
  }
  return id;
}

errors::Error bodyDecodeError(std::string_view message) {
  return errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + std::string(message));
}

errors::Result<json::Value> decodeBodyJSON(const Request& r) {
  auto body = r.Body();
  if (!body) return std::unexpected(bodyDecodeError(body.error().Msg));
  auto doc = json::Read(*body);
  if (!doc) return std::unexpected(bodyDecodeError(doc.error().message));
  return std::move(*doc);
}

json::Value deleteAnswer(std::int64_t id, std::string_view message, std::int64_t number) {
  json::Value answer = json::Value::object();
  answer["id"] = id;
  answer["message"] = message;
  answer["number"] = number;
  answer["type"] = "delete";
  return answer;
}

void writeJSONAnswer(Server& s, ResponseWriter& w, Request& r, int status, const json::Value& value) {
  json::WriteOptions options;
  options.escapeHTML = true;
  options.trailingNewline = true;
  writeAnswer(s, w, r, status, json::Write(value, options));
}

}  // namespace dravik::server
