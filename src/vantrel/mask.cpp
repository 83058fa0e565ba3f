/*
 * Parses the XML into a pugixml tree, overwrites secret-looking values in place while walking it
 * depth first, and prints the tree again. Input that does not parse comes back as the redaction
 * mark alone, since nothing in it can be told apart.
 */
#include "vantrel/mask.h"

#include <sstream>

#include <pugixml.hpp>

#include "toolkit/sensitive_name.h"

namespace dravik::vantrel {

namespace {

// Drops a namespace prefix, so "a:password" is judged as "password".
std::string_view localOf(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void mask(pugi::xml_node node) {
  bool secret = toolkit::SensitiveName(localOf(node.name()));
  for (auto a : node.attributes()) {
    std::string_view name = localOf(a.name());
    // The "name" attribute labels the element's own text, so it sets the flag and keeps its value.
    if (name == "name" && toolkit::SensitiveName(a.value())) secret = true;
    else if (name != "name" && toolkit::SensitiveName(name)) a.set_value(std::string(toolkit::RedactedValue).c_str());
  }
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) {
      mask(child);
    } else if (secret && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)) {
      child.set_value(std::string(toolkit::RedactedValue).c_str());
    }
  }
}

}  // namespace

std::string MaskXMLSecrets(std::string_view xml) {
  if (xml.empty()) return {};
  pugi::xml_document doc;
  // Whitespace text is kept and the output is printed raw, so the layout inside elements survives.
  auto options = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;
  if (!doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8)) {
    return std::string(toolkit::RedactedValue);
  }
  for (auto child : doc.children())
    if (child.type() == pugi::node_element) mask(child);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  return out.str();
}

}  // namespace dravik::vantrel
