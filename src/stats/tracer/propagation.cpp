/*
 * Stores propagation entries in ordered lists that are searched linearly, and makes and recognises
 * propagation errors. The text map matches keys exactly, while the header carrier passes each name
 * through CanonicalKey before storing or looking it up, so its callers may use any case.
 */
#include "stats/tracer/propagation.h"

#include <algorithm>
#include <cctype>

namespace dravik::tracer {

TextMapCarrier::TextMapCarrier(std::vector<std::pair<std::string, std::string>> entries)
    : entries_(std::move(entries)) {}

// Replaces the value in place, so the entry keeps its position in the order ForeachKey follows.
void TextMapCarrier::Set(std::string_view key, std::string_view value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::string(value));
}

errors::Status TextMapCarrier::ForeachKey(const TextMapHandler& handler) const {
  for (const auto& [key, value] : entries_) {
    if (auto st = handler(key, value); !st) return st;
  }
  return {};
}

// The pointer refers into entries_, so a later Set that adds an entry may leave it dangling.
const std::string* TextMapCarrier::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string HTTPHeadersCarrier::CanonicalKey(std::string_view key) {
  // A name that is not a plain token is kept as given, since no canonical form would be safe.
  if (!std::all_of(key.begin(), key.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  // Capitals survive only at the start and after a dash: "baggage-userID" becomes
  // "Baggage-Userid", so the original case of a name is lost.
  for (char& c : out) {
    const auto uc = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(uc) : std::tolower(uc));
    upper = c == '-';
  }
  return out;
}

void HTTPHeadersCarrier::Set(std::string_view key, std::string_view value) {
  std::string canonical = CanonicalKey(key);
  for (auto& [name, values] : headers_) {
    if (name == canonical) {
      // The temporary string is complete before assign drops the old values, so the new value may
      // be a view of one of them.
      values.assign(1, std::string(value));
      return;
    }
  }
  headers_.emplace_back(std::move(canonical), std::vector<std::string>{std::string(value)});
}

void HTTPHeadersCarrier::Add(std::string_view key, std::string_view value) {
  std::string canonical = CanonicalKey(key);
  for (auto& [name, values] : headers_) {
    if (name == canonical) {
      // Appended last, so Get keeps returning the earlier first value.
      values.emplace_back(value);
      return;
    }
  }
  headers_.emplace_back(std::move(canonical), std::vector<std::string>{std::string(value)});
}

// A header with two values calls the handler twice under the same name. Names arrive in canonical
// form, not as the caller spelled them, so handlers must compare them accordingly.
errors::Status HTTPHeadersCarrier::ForeachKey(const TextMapHandler& handler) const {
  for (const auto& [name, values] : headers_) {
    for (const auto& value : values) {
      if (auto st = handler(name, value); !st) return st;
    }
  }
  return {};
}

const std::string* HTTPHeadersCarrier::Get(std::string_view key) const {
  const std::string canonical = CanonicalKey(key);
  for (const auto& [name, values] : headers_) {
    if (name == canonical && !values.empty()) return &values.front();
  }
  return nullptr;
}

namespace {

std::string_view propagationMessage(PropagationError kind) {
  switch (kind) {
    case PropagationError::InvalidCarrier:
      return "invalid carrier";
    case PropagationError::InvalidSpanContext:
      return "invalid span context";
    case PropagationError::SpanContextNotFound:
      return "span context not found in carrier";
    case PropagationError::SpanContextCorrupted:
      return "span context corrupted in carrier";
    case PropagationError::UnsupportedFormat:
      return "unsupported carrier format";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace

errors::Error NewPropagationError(PropagationError kind, std::source_location where) {
  return errors::New(errors::ErrTrace, std::string(propagationMessage(kind)), where);
}

// The kind is recognised by the message text alone within trace errors, so the messages must stay
// distinct, and an error whose Msg was changed no longer matches.
bool IsPropagationError(const errors::Error& err, PropagationError kind) {
  return err.Is(errors::ErrTrace) && err.Msg == propagationMessage(kind);
}

}  // namespace dravik::tracer
