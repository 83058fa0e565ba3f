// What the by-id routes and the body-taking routes of the resources share: the id named by a
// request path, and the request body read as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"
#include "server/http.h"

namespace dravik::server {

class Server;

// Every text a request brings (path, query, header value, JSON string) passes this before it may
// reach a statement or a cache key: valid UTF-8 without a NUL byte, else "InvalidValue" naming
// where the text came from ("invalid path: text is not valid UTF-8").
errors::Status checkRequestText(std::string_view where, std::string_view text);

// The raw query of the request once every decoded parameter name and value passed
// checkRequestText ("query parameter \"f_email\""); the chain asks it of every routed request
// but the time-series proxy's. A query that does not decode is given back as
// it is, for the reader of the parameters to refuse.
errors::Result<std::string_view> requestQuery(const Request& r);

// The text after the first occurrence of the prefix in the request path, once the path (already
// decoded by the HTTP layer) has been percent-decoded again, so a name may itself hold escapes.
// A second decoding that fails is "InvalidValue" "invalid path " followed by the path; the decoded
// path must pass checkRequestText.
errors::Result<std::string> pathRest(const Request& r, std::string_view prefix);

// The id named by the path: "current" is the caller's own (taken with currentID, whose failure
// passes unchanged); anything else must be a signed 32-bit decimal number of at least 1, else
// "InvalidValue" "invalid id value " followed by the text.
template <class CurrentID>
errors::Result<std::int32_t> pathID(const Request& r, std::string_view prefix, CurrentID&& currentID);

// The id text read as a number of at least 1, as pathID reads it.
errors::Result<std::int32_t> parsePathID(std::string_view text);

// The failure of a body that does not decode: "InvalidValue" "unable to decode request JSON: "
// followed by the decoder's message.
errors::Error bodyDecodeError(std::string_view message);

// The request body read as one JSON value (anything after the first value is not read). A body
// over the size limit, one that does not parse or one nested deeper than the reader allows is
// bodyDecodeError with the reader's message; a field name or text holding a NUL byte fails
// checkRequestText ("JSON field \"name\"").
errors::Result<json::Value> decodeBodyJSON(const Request& r);

// The body as one record of type T (T::FromJSON, failing with a text or an error); a record that
// does not decode is answered like a body that is not JSON.
template <class T>
errors::Result<T> decodeBody(const Request& r);

// The body as one record whose reader gives errors of its own (T::FromJSON giving errors::Result<T>):
// a refusal of the reader is the answer unchanged. A body that is JSON null gives no record.
template <class T>
errors::Result<std::optional<T>> decodeRecordBody(const Request& r);

// The body as such a record, a JSON null refused like a body that does not decode ("null").
template <class T>
errors::Result<T> decodeRequiredRecordBody(const Request& r);

// The answer of a delete: {"id":..,"message":..,"number":..,"type":"delete"}.
json::Value deleteAnswer(std::int64_t id, std::string_view message, std::int64_t number);

// A successful answer: the status, then the value as one JSON text with "<", ">" and "&" escaped
// inside texts, followed by a newline.
void writeJSONAnswer(Server& s, ResponseWriter& w, Request& r, int status, const json::Value& value);

// The same answer for a list of records that write their own JSON text (WriteJSON(json::Stream&),
// the text of their ToJSON): long lists are answered without building the document first.
void writeJSONText(Server& s, ResponseWriter& w, Request& r, int status, std::string text);
template <class List>
void writeJSONList(Server& s, ResponseWriter& w, Request& r, int status, const List& list) {
  // Records of a list are much alike: once the first is written, room for as many more, so a long
  // answer is not grown by doubling (up to a bound, in case the first is much the longest).
  constexpr std::size_t kRoomBound = 1 << 20;
  std::string text;
  json::Stream out(text);
  out.BeginArray();
  bool first = true;
  for (const auto& item : list) {
    item.WriteJSON(out);
    if (first) {
      first = false;
      const std::size_t room = text.size() * std::size(list) + 2;
      if (room <= kRoomBound) text.reserve(room);
    }
  }
  out.EndArray();
  writeJSONText(s, w, r, status, std::move(text));
}

// A fresh service from the resource's factory; "Unavailable" when the factory gives none (no SQL
// handle yet).
template <class Factory>
auto resourceService(Server& s, Factory& factory, std::string_view name)
    -> errors::Result<decltype(factory(s))> {
  auto svc = factory(s);
  if (!svc) return std::unexpected(errors::New(errors::ErrUnavailable, std::string(name) + " service is not available"));
  return svc;
}

template <class CurrentID>
errors::Result<std::int32_t> pathID(const Request& r, std::string_view prefix, CurrentID&& currentID) {
  auto rest = pathRest(r, prefix);
  if (!rest) return std::unexpected(rest.error());
  if (*rest == "current") return currentID();
  return parsePathID(*rest);
}

namespace detail {
inline std::string_view decodeFailureText(const std::string& message) { return message; }
inline std::string_view decodeFailureText(const errors::Error& err) { return err.Msg; }
}  // namespace detail

template <class T>
errors::Result<T> decodeBody(const Request& r) {
  auto doc = decodeBodyJSON(r);
  if (!doc) return std::unexpected(doc.error());
  auto body = T::FromJSON(*doc);
  if (!body) return std::unexpected(bodyDecodeError(detail::decodeFailureText(body.error())));
  return std::move(*body);
}

template <class T>
errors::Result<std::optional<T>> decodeRecordBody(const Request& r) {
  auto doc = decodeBodyJSON(r);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return std::optional<T>();
  auto body = T::FromJSON(*doc);
  if (!body) return std::unexpected(body.error());
  return std::optional<T>(std::move(*body));
}

template <class T>
errors::Result<T> decodeRequiredRecordBody(const Request& r) {
  auto body = decodeRecordBody<T>(r);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::unexpected(bodyDecodeError("null"));
  return std::move(**body);
}

}  // namespace dravik::server
