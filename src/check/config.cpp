/*
 * Converts a check configuration between its in-memory list, JSON and XML. JSON input drives
 * `ConfigReader` through parser callbacks, which build nested values on a stack of frames and hand
 * finished top-level values to `Config::Set`. XML input is walked recursively by `readLeaves`,
 * which passes leaf texts to the same `Set`, so in both forms a repeated key replaces the earlier
 * value but keeps its place. The writers follow the order of `Items`. A trip through XML turns
 * numbers, booleans, lists and maps into texts, while JSON leaves out the histogram names.
 */
#include "check/config.h"

#include <charconv>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "toolkit/ascii_text.h"
#include "toolkit/xml_text.h"

namespace dravik::check {

namespace {

constexpr int kMaxConfigDepth = 64;

errors::Error invalid(std::string message) { return errors::New(errors::ErrInvalidValue, std::move(message)); }

// The number in plain decimal notation, the shortest that reads back to the same double.
std::string plainNumber(double value) {
  // The longest fixed form of a double takes fewer than 330 characters, reached by tiny values
  // with long runs of zeros, so 400 are enough. As an example, 1e21 comes out as 1 followed by 21
  // zeros, without an exponent.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// Reads the token stream of the configuration object. Frames are the object itself, then nested
// lists and maps; each object or map frame holds at most one pending name.
class ConfigReader final : public nlohmann::json_sax<json::Value> {
 public:
  bool null() override { return scalar(json::Value(nullptr), "unexpected null"); }
  bool boolean(bool v) override { return scalar(json::Value(v), std::string("unexpected bool: ") + (v ? "true" : "false")); }
  // Integers are stored as doubles like other numbers, so they are exact up to 2^53;
  // 9007199254740993 becomes 9007199254740992.
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override { return text(v); }
  bool key(string_t& v) override { return text(v); }
  bool binary(binary_t&) override { return fail(invalid("invalid JSON token type: binary")); }

  // The first object becomes the `Top` frame and stands for the configuration itself. A later one
  // is opened without asking for a name; whether it has one is tested when it closes and is handed
  // to `value`.
  bool start_object(std::size_t) override {
    if (!started()) {
      frames_.push_back(Frame{Frame::Top});
      return true;
    }
    return open(Frame::Map, '{');
  }
  bool start_array(std::size_t) override {
    if (!started()) return fail(invalid("invalid JSON type"));
    return open(Frame::List, '[');
  }
  bool end_object() override {
    // The `Top` frame stays on the stack, so `started()` remains true and an error after the
    // closing brace is still reported as a later token, not the first.
    if (frames_.back().kind == Frame::Top) {
      done_ = true;
      return true;
    }
    if (frames_.back().kind != Frame::Map) return fail(invalid("unexpected delimiter: }"));
    // The finished frame is taken off before `value` is called, because `value` stores into the
    // last frame, which must by then be the parent.
    Frame map = std::move(frames_.back());
    frames_.pop_back();
    json::Value out = json::Value::object();
    for (auto& [k, v] : map.members) out[k] = std::move(v);  // written with the names sorted
    return value(std::move(out), "unexpected delimiter: {");
  }
  bool end_array() override {
    if (frames_.back().kind != Frame::List) return fail(invalid("unexpected delimiter: ]"));
    Frame list = std::move(frames_.back());
    frames_.pop_back();
    return value(std::move(list.list), "unexpected delimiter: [");
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    const auto inner = errors::New(errors::ErrInvalidValue, e.what());
    return fail(errors::Wrap(inner, errors::ErrInvalidValue,
                             started() ? "unable to parse JSON token" : "unable to parse first JSON token"));
  }

  // The error is tested before `done_`, since text after a complete object, as in `{} x`, fails
  // with `done_` already set. The configuration is moved out, so call this once per reader.
  errors::Result<Config> Result() {
    if (error_) return std::unexpected(*error_);
    if (!done_) return std::unexpected(invalid("unable to parse JSON token"));
    return std::move(config_);
  }

 private:
  // `list` is filled in `List` frames and `members` in `Map` frames; `Top` writes straight to
  // `config_`. `pending` stays unset in a `List` frame, whose values need no name.
  struct Frame {
    enum Kind { Top, List, Map } kind;
    std::optional<std::string> pending{};
    json::Value list = json::Value::array();
    std::map<std::string, json::Value> members{};
  };

  bool started() const { return !frames_.empty(); }
  bool fail(errors::Error err) {
    // The first error is kept. Returning false is what makes the parser stop.
    if (!error_) error_ = std::move(err);
    return false;
  }
  bool open(Frame::Kind kind, char delimiter) {
    (void)delimiter;
    // The stack also holds the `Top` frame, so with 64 nested lists or maps open its size is 65
    // and the next one is refused; at size 64 the 64th may still open.
    if (static_cast<int>(frames_.size()) > kMaxConfigDepth) {
      return fail(invalid(fmt::format("configuration nested deeper than {} levels", kMaxConfigDepth)));
    }
    frames_.push_back(Frame{kind});
    return true;
  }
  // A value for the current frame: appended to a list, or stored under the pending name. Without
  // a name a scalar fails with its own message, a list or map as the delimiter that opened it.
  bool value(json::Value v, const std::string& unnamed) {
    Frame& f = frames_.back();
    if (f.kind == Frame::List) {
      f.list.push_back(std::move(v));
      return true;
    }
    // Reached, for example, by `{"": 1}`: the empty name leaves `pending` unset, and the number
    // fails with "unexpected number: 1".
    if (!f.pending) return fail(invalid(unnamed));
    if (f.kind == Frame::Top) {
      config_.Set(*f.pending, std::move(v));
    } else {
      f.members[*f.pending] = std::move(v);
    }
    // Clearing the name makes the next text in this frame a name again.
    f.pending.reset();
    return true;
  }
  bool scalar(json::Value v, const std::string& unnamed) {
    if (!started()) return fail(invalid("invalid JSON type"));
    return value(std::move(v), unnamed);
  }
  bool number(double v) { return scalar(json::Value(v), "unexpected number: " + plainNumber(v)); }
  // Names and string values arrive here alike, and the frame's state tells them apart. In
  // `{"a":"b"}` the text a finds no pending name and becomes it; b then finds one and is stored as
  // its value.
  bool text(const std::string& v) {
    if (!started()) return fail(invalid("invalid JSON type"));
    Frame& f = frames_.back();
    if (f.kind == Frame::List || f.pending) return value(json::Value(v), "");
    if (!v.empty()) f.pending = v;  // the empty text never names a value
    return true;
  }

  std::vector<Frame> frames_{};
  Config config_{};
  std::optional<errors::Error> error_{};
  bool done_ = false;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return toolkit::ToLowerASCII(a) == toolkit::ToLowerASCII(b);
}

std::string_view trimmed(std::string_view text) { return toolkit::TrimSet(text, " \t\r\n"); }

// The first attribute named "name" in any case.
std::string nameAttribute(const pugi::xml_node& node, std::string_view fallback) {
  // The library's own attribute lookup is case-sensitive, hence the loop.
  for (auto a : node.attributes()) {
    if (equalsIgnoreCase(a.name(), "name")) return a.value();
  }
  return std::string(fallback);
}

// The namespace a prefix is bound to, looked up from the node outwards.
std::string namespaceOf(const pugi::xml_node& node, std::string_view prefix) {
  const std::string attr = "xmlns:" + std::string(prefix);
  // The nearest declaration wins, as XML scoping demands. The parser does not resolve namespaces
  // itself.
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return std::string(prefix);  // an unbound prefix stands for itself
}

// The item key of an element: its local name, or the last part of its namespace, ":" and the local
// name.
std::string keyOf(const pugi::xml_node& node) {
  // A prefix bound to `a/b/histogram` with the local name `value` gives `histogram:value`. The
  // same key results from an unbound `histogram` prefix, which is how `MarshalXML` writes it.
  std::string_view name = node.name();
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return std::string(trimmed(name));
  const std::string ns(trimmed(namespaceOf(node, name.substr(0, colon))));
  const std::string local(trimmed(name.substr(colon + 1)));
  if (ns.empty()) return local;
  const auto slash = ns.rfind('/');
  return (slash == std::string::npos ? ns : ns.substr(slash + 1)) + ":" + local;
}

// An element with child elements adds no item of its own; its descendants are read into the same
// flat list, and its name is lost.
void readLeaves(const pugi::xml_node& parent, Config& out) {
  for (pugi::xml_node node : parent.children()) {
    if (node.type() != pugi::node_element) continue;
    std::string key = keyOf(node);
    bool hasChildElement = false;
    std::string text;
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_element) hasChildElement = true;
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text = trimmed(child.value());
    }
    if (hasChildElement) {
      readLeaves(node, out);
      continue;
    }
    if (equalsIgnoreCase(key, "histogram:value")) {
      out.Histograms.push_back(nameAttribute(node, ""));
      continue;
    }
    // Reverses the form `MarshalXML` uses for keys that are no element names: `<value name="a b">`
    // gives the key `a b`. Without a name attribute the key stays as the element was written; an
    // empty one drops the item.
    if (equalsIgnoreCase(key, "value")) key = nameAttribute(node, key);
    if (!key.empty()) out.Set(key, json::Value(text));
  }
}

}  // namespace

// The pointer leads into `Items`; a `Set` that appends or a `Delete` can invalidate it.
const json::Value* Config::Find(std::string_view key) const {
  for (const auto& item : Items)
    if (item.Key == key) return &item.Value;
  return nullptr;
}

std::optional<json::Value> Config::Get(std::string_view key) const {
  if (const json::Value* value = Find(key)) return *value;
  return std::nullopt;
}

std::optional<std::string> Config::GetString(std::string_view key) const {
  const json::Value* v = Find(key);
  // Other kinds are not converted: the number 5 gives nothing, not the text "5".
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void Config::Set(std::string_view key, json::Value value) {
  for (auto& item : Items) {
    if (item.Key == key) {
      item.Value = std::move(value);
      return;
    }
  }
  Items.push_back(ConfigItem{std::string(key), std::move(value)});
}

void Config::Delete(std::string_view key) {
  std::erase_if(Items, [key](const ConfigItem& item) { return item.Key == key; });
}

std::string Config::MarshalJSON() const {
  std::string out = "{";
  for (std::size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendQuoted(out, Items[i].Key);
    out += ':';
    json::AppendValue(out, Items[i].Value);
  }
  out += '}';
  return out;
}

// The parser's return value can be ignored because each callback that returns false has first
// recorded an error, which `Result` reports.
errors::Result<Config> Config::UnmarshalJSON(std::string_view text) {
  ConfigReader reader;
  (void)json::Value::sax_parse(text, &reader);
  return reader.Result();
}

// `name` is written unescaped, so it must already be a valid element name. If a key, value or
// histogram name cannot be escaped, the partial text is dropped and the error returned.
errors::Result<std::string> Config::MarshalXML(std::string_view name) const {
  std::string out = "<" + std::string(name) + ">";
  auto escaped = [&out](std::string_view text) -> errors::Status {
    if (auto why = toolkit::AppendXMLEscaped(out, text)) return std::unexpected(invalid("unable to write config: " + *why));
    return {};
  };
  for (const auto& item : Items) {
    const bool element = isValidXMLElementName(item.Key);
    if (element) {
      out += "<" + item.Key + ">";
    } else {
      out += "<value name=\"";
      if (auto st = escaped(item.Key); !st) return std::unexpected(st.error());
      out += "\">";
    }
    // A text is written bare, without JSON quotes; other kinds take their JSON form, so `true` is
    // read back as the text "true".
    if (auto st = escaped(item.Value.is_string() ? item.Value.get<std::string>() : json::Write(item.Value)); !st) {
      return std::unexpected(st.error());
    }
    out += element ? "</" + item.Key + ">" : "</value>";
  }
  for (const auto& h : Histograms) {
    out += "<histogram:value name=\"";
    if (auto st = escaped(h); !st) return std::unexpected(st.error());
    out += "\">add</histogram:value>";
  }
  out += "</" + std::string(name) + ">";
  return out;
}

Config Config::UnmarshalXML(const pugi::xml_node& element) {
  Config out;
  readLeaves(element, out);
  return out;
}

bool isValidXMLElementName(std::string_view key) {
  if (key.empty()) return false;
  if (key.size() >= 3 && equalsIgnoreCase(key.substr(0, 3), "xml")) return false;
  // Explicit ranges keep the test independent of the locale and refuse the bytes of non-ASCII
  // UTF-8 characters.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(key[0]) && key[0] != '_') return false;
  for (char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.' && c != ':') return false;
  }
  return true;
}

}  // namespace dravik::check
