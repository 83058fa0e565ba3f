/*
 * Turns the text of parsed XML nodes into typed values. The getters look up a direct child by
 * local name and convert its content through the two parsers, giving zero, false or an empty value
 * when the child is missing or its text is malformed, so callers cannot tell these cases from a
 * real zero. The secret key and the metrics are found by attribute instead, by walking the nodes
 * directly.
 */
#include <charconv>

#include "toolkit/checked_time.h"
#include "vantrel/documents.h"

namespace dravik::vantrel {

namespace {

// from_chars takes no leading plus, so one is stripped first and a second sign refused: "+5" is 5,
// "+-5" is none. The whole text must be used up, so "12x" and "12 " are none, as is a number
// beyond 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds and milliseconds of "S[.F]"; none when the seconds are malformed. The fraction counts
// milliseconds from its last three characters ("5" is 5 ms, "12345" is 345 ms); a fraction that is
// no number is dropped. A count beyond what nanoseconds hold (some 292 years either side of 1970)
// is malformed too, rather than wrapped.
std::optional<std::chrono::nanoseconds> parseSecondsMillis(std::string_view text) {
  // Without a dot, find gives npos and substr then returns the whole text as seconds.
  auto dot = text.find('.');
  auto seconds = parseInt64(text.substr(0, dot));
  if (!seconds) return std::nullopt;
  int ms = 0;
  if (dot != std::string_view::npos) {
    std::string padded = "000" + std::string(text.substr(dot + 1));
    std::string_view last3 = std::string_view(padded).substr(padded.size() - 3);
    int parsed = 0;
    auto [end, ec] = std::from_chars(last3.data(), last3.data() + 3, parsed);
    // The sign test is needed because "-12" parses as a number: "7.-12" keeps its 7 seconds and
    // gets 0 ms.
    if (ec == std::errc() && end == last3.data() + 3 && parsed >= 0) ms = parsed;
  }
  auto since = toolkit::UnixTime(*seconds, ms);
  if (!since) return std::nullopt;
  return since->time_since_epoch();
}

}  // namespace

// The first match wins when names repeat. The pointer leads into Nodes, so it must not be used
// after this node is gone or its Nodes change.
const XMLNode* XMLNode::Child(std::string_view localName) const {
  for (const auto& n : Nodes)
    if (n.XMLName.Local == localName) return &n;
  return nullptr;
}

std::string XMLNode::GetString(std::string_view name) const {
  const XMLNode* c = Child(name);
  return c ? c->Content : std::string();
}

std::int64_t XMLNode::GetInt64(std::string_view name) const {
  const XMLNode* c = Child(name);
  if (!c) return 0;
  return parseInt64(c->Content).value_or(0);
}

// The content must equal one of these spellings exactly; "yes", "tRUE" or " true" with a space
// count as false.
bool XMLNode::GetBool(std::string_view name) const {
  const XMLNode* c = Child(name);
  if (!c) return false;
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (c->Content == t) return true;
  return false;
}

// A missing or malformed time comes back as the epoch.
std::chrono::system_clock::time_point XMLNode::GetTime(std::string_view name) const {
  const XMLNode* c = Child(name);
  if (!c) return {};
  auto since = parseSecondsMillis(c->Content);
  return since ? std::chrono::system_clock::time_point(*since) : std::chrono::system_clock::time_point();
}

// Reads the same text form as GetTime, but as a span: "90.250" is 90 seconds and 250 ms.
std::chrono::nanoseconds XMLNode::GetDuration(std::string_view name) const {
  const XMLNode* c = Child(name);
  if (!c) return {};
  return parseSecondsMillis(c->Content).value_or(std::chrono::nanoseconds(0));
}

std::string CheckConfig::ReverseSecretKey() const {
  for (const auto& n : Nodes) {
    if (n.XMLName.Local != "value") continue;
    for (const auto& a : n.Attrs)
      if (a.Name.Local == "name" && a.Value == "secret_key") return n.Content;
  }
  return {};
}

// Reads only the first "metrics" group of the given type; the break leaves out later groups of
// that type. Order is kept, and a metric lacking a name or type attribute is still listed.
std::vector<Metric> CheckState::Metrics(std::string_view type) const {
  std::vector<Metric> out;
  for (const auto& group : Nodes) {
    if (group.XMLName.Local != "metrics") continue;
    bool match = false;
    for (const auto& a : group.Attrs)
      if (a.Name.Local == "type" && a.Value == type) match = true;
    if (!match) continue;
    for (const auto& m : group.Nodes) {
      if (m.XMLName.Local != "metric") continue;
      Metric metric;
      for (const auto& a : m.Attrs) {
        if (a.Name.Local == "name") metric.Name = a.Value;
        else if (a.Name.Local == "type") metric.Type = a.Value;
      }
      metric.Value = m.Content;
      out.push_back(std::move(metric));
    }
    break;
  }
  return out;
}

}  // namespace dravik::vantrel
