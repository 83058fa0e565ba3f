#include "server/redact.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "json/cut_text.h"
#include "toolkit/url_query.h"

namespace dravik::server {

namespace {

// Tells whether anything was replaced. Walks with a stack of its own: a document is only as deep
// as the reader allows, but the walk does not lean on that.
bool redactValue(json::Value& root);

// A text value that holds a JSON document of its own (a contact's "contact_info" does) is masked
// inside too; its form is kept when nothing in it was.
bool redactEmbedded(json::Value& value) {
  const auto& text = value.get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return false;
  auto inner = json::ReadAll(text);
  if (!inner || !redactValue(*inner)) return false;
  value = json::Write(*inner, {.escapeHTML = false});
  return true;
}

bool redactValue(json::Value& root) {
  bool changed = false;
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        if (SensitiveName(it.key())) {
          it.value() = std::string(RedactedValue);
          changed = true;
        } else if (it.value().is_structured()) {
          pending.push_back(&it.value());
        } else if (it.value().is_string()) {
          changed = redactEmbedded(it.value()) || changed;
        }
      }
    } else if (value->is_array()) {
      for (auto& item : *value) {
        if (item.is_structured())
          pending.push_back(&item);
        else if (item.is_string())
          changed = redactEmbedded(item) || changed;
      }
    }
  }
  return changed;
}

// Reads a JSON text as events, keeping nothing but the field name or text at hand, and tells
// whether redactValue would change the document read from it: a sensitive field name, or a text
// that holds a document with one. A field given twice counts here with both its values, where
// the document keeps the last: such a body is then redacted the long way, which finds the answer
// it always did. A body without credentials (nearly every body) is so never built as a
// document, some six to ten times its size, only to be logged as it came.
class SecretFinder final : public nlohmann::json_sax<json::Value> {
 public:
  bool Found() const { return found_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& text) override {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return true;
    json::Value value(text);
    return !(found_ = redactEmbedded(value));
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& name) override { return !(found_ = SensitiveName(name)); }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool found_ = false;
};

bool looksLikeForm(std::string_view body) {
  if (body.find('=') == std::string_view::npos) return false;
  for (char c : body)
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '{' || c == '[' || c == '"') return false;
  return true;
}

}  // namespace

std::string RedactQuery(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    auto name = toolkit::QueryUnescape(rawName);
    if (eq != std::string_view::npos && SensitiveName(name ? *name : std::string(rawName))) {
      out.append(rawName).append("=").append(RedactedValue);
    } else {
      out.append(pair);
    }
    if (end == rawQuery.size()) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

std::string RedactURI(std::string_view uri) {
  auto q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, q + 1)) + RedactQuery(uri.substr(q + 1));
}

namespace {

// What the log holds in place of a body that is neither JSON nor a form. Its text is left out
// whole: a cut-short JSON text or a plain text may hold a credential anywhere, and no reader can
// tell where its fields are to mask just them.
std::string unreadBody(std::string_view body) {
  return fmt::format("({} {}, not valid JSON)", body.size(), body.size() == 1 ? "byte" : "bytes");
}

// The form of a body the log holds when it is not the body as it came: masked when it holds
// something to mask, a marker when it is no JSON. None for a valid body with nothing to mask
// (nearly every body), which the callers then take as it came without a copy.
std::optional<std::string> loggedForm(std::string_view body) {
  if (body.empty()) return std::nullopt;
  // A form is never JSON (it has an "=" and none of the characters a JSON text with one needs),
  // so it skips the JSON reader, whose refusal costs an exception.
  if (looksLikeForm(body)) return RedactQuery(body);
  SecretFinder finder;
  bool whole = false;
  try {
    whole = json::Value::sax_parse(body.begin(), body.end(), &finder, json::Value::input_format_t::json, true);
  } catch (const std::exception&) {
    return unreadBody(body);
  }
  // The events stop at the first secret or at the first error: without a secret, a pass that
  // stopped early met an error, and so the text is no JSON.
  if (!finder.Found()) return whole ? std::nullopt : std::optional(unreadBody(body));
  // A secret was met, maybe before the end: only the full read tells whether the whole text is
  // valid, and not deeper than the reader takes.
  auto parsed = json::ReadAll(body);
  if (!parsed) return unreadBody(body);
  if (!redactValue(*parsed)) return std::nullopt;
  return json::Write(*parsed, {.escapeHTML = false});
}

}  // namespace

std::string RedactBody(std::string_view body) {
  auto logged = loggedForm(body);
  return logged ? std::move(*logged) : std::string(body);
}

std::string LogBody(std::string_view body) {
  // Masked whole, then cut: a cut JSON text could not be read, and a secret in its first bytes
  // would be logged as it came. A body with nothing to mask is cut where it lies: a copy of it
  // whole would take its size once more only to keep its first bytes.
  auto logged = loggedForm(body);
  return json::CutText(logged ? std::string_view(*logged) : body, json::LogBodyBytes);
}

}  // namespace dravik::server
