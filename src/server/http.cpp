/*
 * Stores header fields, request data and an in-memory answer, and turns a request target into path
 * and query. Header operations go through one case-insensitive lookup over a vector, so fields
 * keep their insertion order. SetRequestTarget fills the path and query texts, and QueryValue
 * later decodes the query through a cache tied to that text. Body reads depend on flags that the
 * setters change, while the buffered answer fixes its status at the first write.
 */
#include "server/http.h"

#include <algorithm>

namespace dravik::server {

namespace {
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Values returns a reference, so an absent field needs an empty vector that outlives the call.
const std::vector<std::string>& noValues() {
  static const std::vector<std::string> none;
  return none;
}
}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal takes its length from a alone and would read past a
  // shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

// The pointer leads into fields_, so it holds only until a field is added or removed.
Headers::Field* Headers::find(std::string_view name) {
  for (auto& f : fields_)
    if (HeaderNameEqual(f.Name, name)) return &f;
  return nullptr;
}

const Headers::Field* Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (HeaderNameEqual(f.Name, name)) return &f;
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const Field* f = find(name);
  return (f && !f->Values.empty()) ? f->Values.front() : std::string();
}

const std::vector<std::string>& Headers::Values(std::string_view name) const {
  const Field* f = find(name);
  return f ? f->Values : noValues();
}

bool Headers::Has(std::string_view name) const { return find(name) != nullptr; }

void Headers::Set(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->Values.assign(1, std::move(value));
    return;
  }
  fields_.push_back({std::string(name), {std::move(value)}});
}

void Headers::Add(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->Values.push_back(std::move(value));
    return;
  }
  fields_.push_back({std::string(name), {std::move(value)}});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return HeaderNameEqual(f.Name, name); });
}

const Request::DecodedQuery& Request::ParsedQuery() const {
  // A failed decode is cached too, so repeated reads of a bad query do not parse it again.
  // Replacing the cache ends references handed out earlier.
  if (!query_ || query_->text != RawQuery) query_ = QueryCache{RawQuery, toolkit::ParseQuery(RawQuery)};
  return query_->values;
}

std::string Request::QueryValue(std::string_view name) const {
  const DecodedQuery& values = ParsedQuery();
  if (!values) return {};
  auto it = values->find(std::string(name));
  if (it == values->end() || it->second.empty()) return {};
  return it->second.front();
}

errors::Result<std::string_view> Request::Body() const {
  // Tested before the pending flag, so a body marked both ways reports 413.
  if (bodyTooLarge_) return std::unexpected(errors::New(ErrRequestTooLarge, "request body too large"));
  // Only a stage that missed admitting the body gets here: a failure, never an empty body.
  if (bodyPending_) return std::unexpected(errors::New(errors::ErrServer, "request body not read yet"));
  return std::string_view(body_);
}

void Request::SetBody(std::string body) {
  body_ = std::move(body);
  bodyTooLarge_ = false;
  bodyPending_ = false;
}

void Request::SetBodyTooLarge() {
  body_.clear();
  bodyTooLarge_ = true;
}

void BufferedResponse::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

errors::Status BufferedResponse::Write(std::string_view bytes) {
  // Runs before the broken check, so even a failed write leaves status 200 when none was set.
  WriteHeader(200);
  if (broken_) return std::unexpected(errors::New(errors::ErrServer, "unable to write response: connection closed"));
  body_.append(bytes);
  return {};
}

errors::Status BufferedResponse::WriteOwned(std::string bytes) {
  // Taking over the text would discard bytes already buffered, so a non-empty body is appended to
  // instead; Write also reports the broken case.
  if (!body_.empty() || broken_) return Write(bytes);
  WriteHeader(200);
  body_ = std::move(bytes);
  return {};
}

// The target must not view r's own texts: they are overwritten while path still points into it.
void SetRequestTarget(Request& r, std::string_view target) {
  r.RequestURI = std::string(target);
  std::string_view path = target;
  r.RawQuery.clear();
  // Only the first "?" splits: "/a?x=1?y" gives path "/a" and query "x=1?y".
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    r.RawQuery = std::string(target.substr(q + 1));
  }
  // An absolute-form target ("http://host/path") names its path after the authority.
  if (path.starts_with("http://") || path.starts_with("https://")) {
    auto afterScheme = path.find("//") + 2;
    auto slash = path.find('/', afterScheme);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  auto decoded = toolkit::PathUnescape(path);
  if (decoded) {
    r.Path = std::move(*decoded);
    // "/a%20b" decodes to "/a b", so the escaped form is kept in RawPath; "/v2" decodes to itself
    // and leaves RawPath empty.
    r.RawPath = (r.Path == path) ? std::string() : std::string(path);
  } else {
    r.Path = std::string(path);
    r.RawPath.clear();
  }
}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.Method = std::move(method);
  SetRequestTarget(r, target);
  r.SetBody(std::move(body));
  r.RemoteAddr = "127.0.0.1:0";
  return r;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace dravik::server
