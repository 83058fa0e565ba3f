/*
 * Turns the untrusted parts of a request into checked values and writes JSON answers. Query, path
 * and body are each decoded first and then put through the same text check, because escapes can
 * hide bytes that the raw form does not show. Failures come back as InvalidValue errors, with
 * quoted input cut by json::CutText where it could be long. Both answer writers end in
 * writeOwnedAnswer, which is handed the finished text.
 */
#include "server/resource_path.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/cut_text.h"
#include "server/health/answer.h"
#include "toolkit/url_query.h"
#include "toolkit/utf8.h"

namespace dravik::server {

namespace {

// A properly encoded U+FFFD takes three bytes and so passes; empty text is valid.
bool validUTF8(std::string_view text) {
  while (!text.empty()) {
    auto c = toolkit::DecodeChar(text);
    // A replacement character that took one byte stands for bytes that are not UTF-8.
    if (c.value == toolkit::kReplacementChar && c.size == 1) return false;
    text.remove_prefix(c.size);
  }
  return true;
}

// The first field name or text of the document that fails checkRequestText. Walks with a stack of
// its own.
errors::Status checkJSONTexts(const json::Value& root) {
  // The field is a view of a key inside the document, which must stay unchanged during the walk.
  struct Pending {
    const json::Value* value;
    std::string_view field;
  };
  std::vector<Pending> pending{{&root, {}}};
  auto where = [](std::string_view field) {
    return field.empty() ? std::string("JSON text") : fmt::format("JSON field \"{}\"", field);
  };
  while (!pending.empty()) {
    // Taken as a copy, since pop_back destroys the entry and later pushes may move the rest.
    auto [value, field] = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      if (auto st = checkRequestText(where(field), value->get_ref<const std::string&>()); !st) return st;
    } else if (value->is_object()) {
      for (auto it = value->cbegin(); it != value->cend(); ++it) {
        // Names are checked before their values are queued, so a name quoted in a later message
        // has itself passed. Values come off the stack last first, so of two bad texts in one
        // object the later one is reported.
        if (auto st = checkRequestText("JSON field name", it.key()); !st) return st;
        pending.push_back({&it.value(), it.key()});
      }
    } else if (value->is_array()) {
      // Items carry the name of the field holding their array: a bad text in {"tags":["x"]} is
      // reported under "tags". Under a top-level array the name is empty and the message says
      // "JSON text".
      for (const auto& item : *value) pending.push_back({&item, field});
    }
  }
  return {};
}

}  // namespace

errors::Status checkRequestText(std::string_view where, std::string_view text) {
  // NUL is valid UTF-8, so the check below would let it through.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid {}: text holds a NUL byte", where)));
  if (!validUTF8(text))
    return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid {}: text is not valid UTF-8", where)));
  return {};
}

// The result is a view into the request's RawQuery and must not outlive it.
errors::Result<std::string_view> requestQuery(const Request& r) {
  if (r.RawQuery.empty()) return std::string_view(r.RawQuery);
  const auto& values = r.ParsedQuery();
  if (!values) return std::string_view(r.RawQuery);
  // The decoded forms are checked because "a=%00" holds a NUL only once decoded.
  for (const auto& [name, list] : *values) {
    if (auto st = checkRequestText("query parameter name", name); !st) return std::unexpected(st.error());
    for (const auto& value : list)
      if (auto st = checkRequestText(fmt::format("query parameter \"{}\"", toolkit::ToValidUTF8(name)), value); !st)
        return std::unexpected(st.error());
  }
  return std::string_view(r.RawQuery);
}

errors::Result<std::string> pathRest(const Request& r, std::string_view prefix) {
  auto path = toolkit::PathUnescape(r.Path);
  if (!path) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid path " + json::CutText(r.Path)));
  // Must follow the decoding: a path sent as "%2500" arrives as "%00" and becomes a NUL only here.
  if (auto st = checkRequestText("path", *path); !st) return std::unexpected(st.error());
  std::string text = std::move(*path);
  // Only the prefix itself is cut out, and text before it stays: "/users/" taken from
  // "/api/users/7" leaves "/api7". A path without the prefix is returned whole.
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
  // The whole text must be used up and fit 32 bits: "+7" and "007" give 7, while "7a", "0", "-5",
  // "" and "2147483648" are refused.
  if (digits.empty() || bareSign || ec != std::errc() || at != end || id < 1) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid id value " + json::CutText(text)));
  }
  return id;
}

errors::Error bodyDecodeError(std::string_view message) {
  return errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + json::CutText(message));
}

errors::Result<json::Value> decodeBodyJSON(const Request& r) {
  auto body = r.Body();
  if (!body) return std::unexpected(bodyDecodeError(body.error().Msg));
  auto doc = json::Read(*body);
  if (!doc) return std::unexpected(bodyDecodeError(doc.error().message));
  if (auto st = checkJSONTexts(*doc); !st) return std::unexpected(st.error());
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
  writeOwnedAnswer(s, w, r, status, json::Write(value, options));
}

// The text must already be complete JSON with its escaping done, as nothing is escaped here. The
// newline matches the one writeJSONAnswer gets from its options.
void writeJSONText(Server& s, ResponseWriter& w, Request& r, int status, std::string text) {
  text += '\n';
  writeOwnedAnswer(s, w, r, status, std::move(text));
}

}  // namespace dravik::server
