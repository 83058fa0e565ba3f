/*
 * Turns a check type into a Module record: the type is cut at its colon and lowercased, the
 * matching compiled-in text is fetched, and DecodeModule parses it and copies what it needs into
 * plain strings. The XML document lives only during the decode, so the result keeps no reference
 * to it. Nothing is cached, and every call parses again. Markers in the defaults are replaced
 * last, once the parameter list is complete.
 */
#include "check/module/module.h"

#include <pugixml.hpp>

#include "check/module/texts.h"
#include "config/keys_checks_email.h"
#include "toolkit/ascii_text.h"

namespace dravik::check::module {

namespace {

// One text opens with a line that is not XML; the root element is where the description begins.
std::string_view fromRootElement(std::string_view text) {
  // The character after the seven of "<module" must end the tag name, so "<moduleconfig>" is
  // passed over. When no root is found the whole text goes on, and the parser or the root-name
  // test in DecodeModule reports it.
  for (std::size_t at = text.find("<module"); at != std::string_view::npos; at = text.find("<module", at + 1)) {
    const std::size_t next = at + 7;
    if (next < text.size() && (text[next] == '>' || text[next] == '/' || text[next] == ' ' || text[next] == '\t' ||
                               text[next] == '\r' || text[next] == '\n'))
      return text.substr(at);
  }
  return text;
}

// Joins the node's direct text and CDATA children; text inside nested elements is left out, and a
// missing node gives an empty string.
std::string ownText(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  return out;
}

std::vector<Parameter> readParameters(const pugi::xml_node& parent) {
  std::vector<Parameter> out;
  // A missing parent element has no children, so the list simply comes back empty.
  for (pugi::xml_node node : parent.children("parameter")) {
    Parameter p;
    p.Name = node.attribute("name").value();
    p.Required = node.attribute("required").value();
    // The attribute handle tests false only when the attribute is absent, so default="" yields an
    // engaged empty string.
    if (pugi::xml_attribute d = node.attribute("default")) p.Default = d.value();
    p.Allowed = node.attribute("allowed").value();
    p.Description = ownText(node);
    out.push_back(std::move(p));
  }
  return out;
}

// The catalogue leaves a few defaults to the installation; the texts carry markers for them.
void applyInstalledDefaults(std::vector<Parameter>& parameters) {
  for (Parameter& p : parameters) {
    if (!p.Default) continue;
    // The whole default must equal a marker; one inside a longer text is left as it is.
    if (*p.Default == "@CLOUD_ENDPOINT@") p.Default = config::CheckModuleCloudEndpoint();
    else if (*p.Default == "@GREETING_NAME@") p.Default = config::CheckModuleGreetingName();
    else if (*p.Default == "@SNMP_COMMUNITY@") p.Default = config::CheckModuleSNMPCommunity();
  }
}

}  // namespace

errors::Result<Module> DecodeModule(std::string_view text) {
  const std::string_view body = fromRootElement(text);
  pugi::xml_document doc;
  // Declared character sets are not acted on: the bytes are taken as they are.
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    auto inner = errors::New(errors::ErrInvalidValue, parsed.description());
    return std::unexpected(errors::Wrap(inner, errors::ErrInvalidValue, "unable to decode check module definition"));
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "module") {
    auto inner = errors::New(errors::ErrInvalidValue, "root element is not module");
    return std::unexpected(errors::Wrap(inner, errors::ErrInvalidValue, "unable to decode check module definition"));
  }
  Module out;
  out.Name = root.child("name").child_value();
  out.Description = ownText(root.child("description"));
  out.Loader = root.child("loader").child_value();
  out.Image = root.child("image").child_value();
  out.ModuleConfig.Parameters = readParameters(root.child("moduleconfig"));
  out.CheckConfig.Parameters = readParameters(root.child("checkconfig"));
  applyInstalledDefaults(out.CheckConfig.Parameters);
  return out;
}

errors::Result<Module> GetCheckModule(std::string_view type) {
  // "JSON:nad" becomes "json"; without a colon, find gives npos and substr keeps the whole type.
  const std::string name = toolkit::ToLowerASCII(type.substr(0, type.find(':')));
  const std::optional<std::string_view> text = detail::ModuleText(name);
  if (!text)
    return std::unexpected(errors::New(errors::ErrInvalidValue,
                                       "unsupported check module: " + std::string(type) + ", no definition found"));
  return DecodeModule(*text);
}

}  // namespace dravik::check::module
