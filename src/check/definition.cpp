/*
 * Converts a check definition between its stored XML and the Definition record, and fills the gaps
 * of a bundle from a parent's definition. MarshalXML and UnmarshalXML mirror each other, and since
 * the fields are optional, an element that is absent in the XML stays absent when written back.
 * Malformed XML, a bad number or text that cannot be escaped ends the conversion with
 * ErrInvalidValue and no partial result. populateConfigFromParent reads the parent through
 * UnmarshalXML before it changes the bundle.
 */
#include "check/definition.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "check/bundle.h"
#include "toolkit/ascii_text.h"
#include "toolkit/utf8.h"
#include "toolkit/xml_text.h"

namespace dravik::check {

namespace {

constexpr std::string_view kReverseNamespace = "tavo://module/reverse";
constexpr std::string_view kHistogramNamespace = "tavo://module/histogram";

errors::Error writeError(const std::string& why) {
  return errors::New(errors::ErrInvalidValue, "unable to write check definition: " + why);
}

// "<name>text</name>" with the text escaped.
errors::Status appendElement(std::string& out, std::string_view name, std::string_view text) {
  // The name is written as it is, so it must be a valid element name. A failing text leaves the
  // open tag in out, so the caller has to discard out.
  out += "<" + std::string(name) + ">";
  if (auto why = toolkit::AppendXMLEscaped(out, text)) return std::unexpected(writeError(*why));
  out += "</" + std::string(name) + ">";
  return {};
}

// No element gives no value, an empty or blank one gives 0, and anything else must be a number to
// its last character: "60000" is read, while "60s" or a value outside the range of Number is an
// error.
template <class Number>
errors::Result<std::optional<Number>> readNumber(const pugi::xml_node& parent, const char* name) {
  pugi::xml_node node = parent.child(name);
  if (!node) return std::optional<Number>();
  const std::string_view text = toolkit::TrimSet(node.child_value(), " \t\r\n");
  Number value{};
  if (text.empty()) return std::optional<Number>(value);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, fmt::format("invalid check definition {}: {}", name, text)));
  }
  return std::optional<Number>(value);
}

// An empty element gives an empty text, which is not the same as no element. The copy is needed
// because child_value points into the document, which ends with UnmarshalXML.
std::optional<std::string> readText(const pugi::xml_node& parent, const char* name) {
  pugi::xml_node node = parent.child(name);
  if (!node) return std::nullopt;
  return std::string(node.child_value());
}

}  // namespace

std::string replaceSpecialQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // DecodeChar must report at least one byte for non-empty text, or the loop would not end.
    const auto c = toolkit::DecodeChar(text);
    switch (c.value) {
      case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0xFF07:
        out += '\'';
        break;
      case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x301D: case 0x301E: case 0x301F: case 0xFF02:
        out += '"';
        break;
      default:
        out.append(text.substr(0, c.size));  // the bytes as given, valid or not
    }
    text.remove_prefix(c.size);
  }
  return out;
}

// Values the bundle already has win. A decoding error leaves the bundle untouched, as nothing is
// assigned before the whole definition is read.
errors::Status populateConfigFromParent(CheckBundle& bundle, std::string_view parentDefinition) {
  auto stored = Definition::UnmarshalXML(parentDefinition);
  if (!stored) {
    return std::unexpected(errors::Wrap(stored.error(), errors::ErrInvalidValue, "unable to decode parent check definition"));
  }
  if (stored->Attributes) {
    const Attrib& a = *stored->Attributes;
    // The stored figures are divided by a thousand for the bundle. Period is a whole number and
    // loses its remainder, 60000 giving 60 and 1500 giving 1, while for a timeout of 2500 the
    // quotient is 2.5.
    if (!bundle.Period && a.Period) bundle.Period = *a.Period / 1000;
    if (!bundle.Timeout && a.Timeout) bundle.Timeout = *a.Timeout / 1000;
    if (!bundle.Type && a.Module) bundle.Type = *a.Module;
  }
  // A configuration without items counts as none. The parent's is then taken whole; single items
  // are not merged.
  const bool bundleHasItems = bundle.Configuration && !bundle.Configuration->Items.empty();
  if (stored->Configuration && !stored->Configuration->Items.empty() && !bundleHasItems) {
    bundle.Configuration = std::move(*stored->Configuration);
  }
  return {};
}

// Writes the shortest digits that read back to the same double, with an exponent from 1e6 up and
// below 1e-4: 2500 gives 2500, 1000000 gives 1e+06 and 0.00005 gives 5e-05. Zero is kept out of
// the exponent form and gives 0.
std::string formatTimeout(double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude >= 1e6 || (magnitude != 0 && magnitude < 1e-4);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// A field without a value is left out, not written as null.
json::Value Attrib::ToJSON() const {
  json::Value out = json::Value::object();
  if (Name) out["name"] = *Name;
  if (Period) out["period"] = *Period;
  if (Target) out["target"] = *Target;
  if (Timeout) out["timeout"] = *Timeout;
  if (Module) out["module"] = *Module;
  if (Filterset) out["filterset"] = *Filterset;
  if (Seq) out["seq"] = *Seq;
  return out;
}

errors::Result<std::string> Definition::MarshalXML() const {
  std::string out = "<check";
  if (Configuration && !Configuration->Histograms.empty()) {
    out += " xmlns:histogram=\"" + std::string(kHistogramNamespace) + "\"";
  }
  out += " xmlns:reverse=\"" + std::string(kReverseNamespace) + "\">";
  if (Attributes) {
    const Attrib& a = *Attributes;
    out += "<attributes>";
    // Once one element fails, the test of st skips the rest, so the first error is the one
    // returned and the partial text is dropped.
    errors::Status st;
    if (a.Name && st) st = appendElement(out, "name", *a.Name);
    if (a.Period && st) st = appendElement(out, "period", std::to_string(*a.Period));
    if (a.Target && st) st = appendElement(out, "target", *a.Target);
    if (a.Timeout && st) st = appendElement(out, "timeout", formatTimeout(*a.Timeout));
    if (a.Module && st) st = appendElement(out, "module", *a.Module);
    if (a.Filterset && st) st = appendElement(out, "filterset", *a.Filterset);
    if (a.Seq && st) st = appendElement(out, "seq", std::to_string(*a.Seq));
    if (!st) return std::unexpected(st.error());
    out += "</attributes>";
  }
  if (Configuration) {
    auto config = Configuration->MarshalXML("config");
    if (!config) return std::unexpected(config.error());
    out += *config;
  }
  out += "</check>";
  return out;
}

errors::Result<Definition> Definition::UnmarshalXML(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(errors::New(errors::ErrInvalidValue,
                                       fmt::format("{} at offset {}", parsed.description(), parsed.offset)));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return std::unexpected(errors::New(errors::ErrInvalidValue, "no root element"));
  Definition out;
  // Without this element Attributes stays empty, which MarshalXML writes back as no element at
  // all; an empty element gives a record with no fields set.
  if (pugi::xml_node a = root.child("attributes")) {
    Attrib attrib;
    attrib.Name = readText(a, "name");
    attrib.Target = readText(a, "target");
    attrib.Module = readText(a, "module");
    attrib.Filterset = readText(a, "filterset");
    auto period = readNumber<std::int64_t>(a, "period");
    if (!period) return std::unexpected(period.error());
    attrib.Period = *period;
    auto timeout = readNumber<double>(a, "timeout");
    if (!timeout) return std::unexpected(timeout.error());
    attrib.Timeout = *timeout;
    auto seq = readNumber<std::int32_t>(a, "seq");
    if (!seq) return std::unexpected(seq.error());
    attrib.Seq = *seq;
    out.Attributes = std::move(attrib);
  }
  if (pugi::xml_node c = root.child("config")) out.Configuration = Config::UnmarshalXML(c);
  return out;
}

}  // namespace dravik::check
