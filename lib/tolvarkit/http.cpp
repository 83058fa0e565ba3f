/*
 * Header names are brought to one canonical spelling before the map is touched, so a lookup, a
 * replacement and an addition meet the same entry whatever letter case the caller used. The last
 * function turns an ended request context into the library's error.
 */
#include "tolvarkit/http.h"

#include <utility>

namespace tolvarkit {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before any letter changes, so a name with one bad character comes
  // back untouched, not half converted.
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // "x-TOPO-0" becomes "X-Topo-0"; a digit passes through and clears the flag like a letter.
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(CanonicalHeaderKey(name));
  // A key may exist with no values, and front() on an empty vector is undefined.
  if (it == headers.end() || it->second.empty()) return {};
  return it->second.front();
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  headers[CanonicalHeaderKey(name)] = {std::move(value)};
}

void AddHeader(Headers& headers, std::string_view name, std::string value) {
  headers[CanonicalHeaderKey(name)].push_back(std::move(value));
}

Error ContextEnded(const dravik::request::Context& ctx) {
  // Every state other than Canceled maps to DeadlineExceeded, so call this only once the context
  // has ended.
  return Error::FromContext(ctx.Err() == dravik::request::ContextErr::Canceled ? ContextEnd::Canceled
                                                                              : ContextEnd::DeadlineExceeded);
}

}  // namespace tolvarkit
