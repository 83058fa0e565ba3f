/*
 * Turns XML answers into the records of documents.h in two stages: pugixml parses the bytes into a
 * tree, then small helpers copy names, attributes and text out of it. parseRoot is the common
 * entry and insists on a single root element, with an overload that also checks its name.
 * Open-ended parts are copied whole by the recursive readNode, while fixed records are picked out
 * attribute by attribute. pugixml nodes are handles into the document, so each reader keeps its
 * xml_document alive until copying is done.
 */
#include <charconv>
#include <optional>

#include <pugixml.hpp>

#include "vantrel/documents.h"

namespace dravik::vantrel {

namespace {

// Entities resolved, blanks between elements kept as character data, CDATA read as text;
// comments, processing instructions and the declaration dropped. The bytes are taken as UTF-8
// whatever the declaration names.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute |
                                   pugi::parse_ws_pcdata;

// Common wrapper for the failures found here, so a syntax error, a wrong root and a bad number
// reach the caller under the same error code.
errors::Error decodeError(std::string text) {
  return errors::WrapForeign({std::move(text), {}}, errors::ErrInvalidValue, "unable to read xml document");
}

// Splits at the first colon: "a:check" has the local name "check" and, in prefixOf, the prefix
// "a". A name without a colon is all local name with an empty prefix.
std::string_view localOf(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}
std::string_view prefixOf(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The namespace the prefix names at this element: the nearest declaration among the element and
// its ancestors ("xml" and "xmlns" are fixed).
std::string resolve(pugi::xml_node node, std::string_view prefix) {
  if (prefix == "xmlns") return "xmlns";
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  // Prefix "a" is declared by the attribute "xmlns:a", and the empty prefix by plain "xmlns". For
  // "a" with xmlns:a="urn:x" on a parent, the loop climbs from the element to that parent and
  // gives "urn:x".
  std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // Starting at the element itself lets an inner declaration override an outer one. The type test
  // ends the climb at the document node.
  for (auto n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  // An undeclared prefix is not an error: the prefix itself serves as the namespace, so the name
  // stays distinguishable.
  return prefix.empty() ? std::string() : std::string(prefix);
}

QName elementName(pugi::xml_node node) {
  std::string_view name = node.name();
  return {resolve(node, prefixOf(name)), std::string(localOf(name))};
}

QName attrName(pugi::xml_node owner, std::string_view name) {
  // The default declaration has no prefix and would be handled like a plain attribute anyway;
  // "xmlns:a" goes through resolve and becomes space "xmlns", local "a".
  if (name == "xmlns") return {"", "xmlns"};
  std::string_view prefix = prefixOf(name);
  // An attribute without a prefix is in no namespace.
  return {prefix.empty() ? std::string() : resolve(owner, prefix), std::string(localOf(name))};
}

// Copies the element and everything under it into owned strings, so the result no longer depends
// on the pugixml document. The recursion goes as deep as the elements are nested.
XMLNode readNode(pugi::xml_node node) {
  XMLNode out;
  out.XMLName = elementName(node);
  for (auto a : node.attributes()) out.Attrs.push_back({attrName(node, a.name()), a.value()});
  for (auto child : node.children()) {
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        // Appended, not assigned, because child elements split the text: "<p>a<b/>c</p>" gives the
        // content "ac", and the position of b within it is lost.
        out.Content += child.value();
        break;
      case pugi::node_element:
        out.Nodes.push_back(readNode(child));
        break;
      default:
        break;
    }
  }
  return out;
}

// The single root element of a well-formed document.
errors::Result<pugi::xml_node> parseRoot(pugi::xml_document& doc, std::string_view xml) {
  // load_buffer parses a copy of the bytes, so xml need not outlive this call, but the returned
  // root is valid only as long as doc.
  auto result = doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) {
    return std::unexpected(
        decodeError(std::string("XML syntax error at offset ") + std::to_string(result.offset) + ": " + result.description()));
  }
  // A default node is null and tests false, which is how the loop knows whether a root has been
  // found.
  pugi::xml_node root;
  for (auto child : doc.children()) {
    if (child.type() == pugi::node_pcdata && std::string_view(child.value()).find_first_not_of(" \t\r\n") ==
                                                 std::string_view::npos) {
      continue;
    }
    if (child.type() != pugi::node_element) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        return std::unexpected(decodeError("XML syntax error: text outside the root element"));
      }
      continue;
    }
    // Looking on after the first element is what makes a second one an error instead of silently
    // ignored content.
    if (root) return std::unexpected(decodeError("XML syntax error: more than one root element"));
    root = child;
  }
  if (!root) return std::unexpected(decodeError("EOF"));
  return root;
}

errors::Result<pugi::xml_node> parseRoot(pugi::xml_document& doc, std::string_view xml, std::string_view rootName) {
  auto root = parseRoot(doc, xml);
  if (!root) return root;
  // Compares the local name alone, so a prefixed root such as "a:check" also passes for "check".
  if (localOf(root->name()) != rootName) {
    return std::unexpected(decodeError("expected element type <" + std::string(rootName) + "> but have <" +
                                       std::string(localOf(root->name())) + ">"));
  }
  return root;
}

std::string_view trimBlanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  // For " 42 " first is 1 and last is 2, giving a length of 2. The early return above covers text
  // made of blanks alone, where there is no first position.
  return text.substr(first, last - first + 1);
}

// A number attribute of a fixed record: blanks ignored, empty as 0, anything else fails.
template <class T>
errors::Result<T> intAttr(pugi::xml_node node, std::string_view local) {
  for (auto a : node.attributes()) {
    // A prefixed attribute such as "a:seq" does not match; the first unprefixed one of the name
    // decides.
    if (prefixOf(a.name()).empty() && localOf(a.name()) == local) {
      std::string_view text = trimBlanks(a.value());
      if (text.empty()) return T{0};
      // std::from_chars does not accept a leading plus, so it is removed to let "+7" read as 7.
      if (text.front() == '+') text.remove_prefix(1);
      T value{};
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Both tests are needed: from_chars stops without an error at the "x" of "12x", which the
      // end pointer reveals, and ec reports missing digits or a value too large for T, such as
      // 2147483648 for a 32-bit field.
      if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(decodeError("strconv.ParseInt: parsing \"" + std::string(a.value()) + "\": invalid syntax"));
      }
      return value;
    }
  }
  return T{0};
}

// Matches these spellings exactly, so "yes" or "tRUE" gives no value, which boolAttr turns into an
// error.
std::optional<bool> parseFlag(std::string_view text) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return std::nullopt;
}

errors::Result<bool> boolAttr(pugi::xml_node node, std::string_view local) {
  for (auto a : node.attributes()) {
    if (prefixOf(a.name()).empty() && localOf(a.name()) == local) {
      std::string_view text = trimBlanks(a.value());
      // An empty or blank flag reads as false, the same as a missing attribute, and so never
      // reaches parseFlag.
      if (text.empty()) return false;
      auto flag = parseFlag(text);
      if (!flag) return std::unexpected(decodeError("strconv.ParseBool: parsing \"" + std::string(a.value()) + "\": invalid syntax"));
      return *flag;
    }
  }
  return false;
}

// A missing attribute and an empty one both give "". The text is returned untrimmed, unlike the
// number and flag readers.
std::string textAttr(pugi::xml_node node, std::string_view local) {
  for (auto a : node.attributes())
    if (prefixOf(a.name()).empty() && localOf(a.name()) == local) return a.value();
  return {};
}

bool named(pugi::xml_node node, std::string_view local) {
  // Checks the type first so that text and other non-element children are passed over; namespaces
  // are ignored.
  return node.type() == pugi::node_element && localOf(node.name()) == local;
}

}  // namespace

errors::Result<XMLNode> ReadXMLNode(std::string_view xml) {
  pugi::xml_document doc;
  auto root = parseRoot(doc, xml);
  if (!root) return std::unexpected(std::move(root.error()));
  return readNode(*root);
}

// Fails only on malformed XML or a wrong root: a missing part keeps its empty element, and unknown
// children are skipped. CheckXML is not filled in here.
errors::Result<Check> ReadCheck(std::string_view xml) {
  pugi::xml_document doc;
  auto root = parseRoot(doc, xml, "check");
  if (!root) return std::unexpected(std::move(root.error()));
  Check out;
  out.XMLName = elementName(*root);
  // These make the first element of each name win; a repeated "config", for instance, is ignored
  // instead of replacing the one already read.
  bool attrib = false, config = false, state = false;
  for (auto child : root->children()) {
    if (!attrib && named(child, "attributes")) {
      // Assigns just the XMLNode base, since readNode returns a plain node; members added by a
      // derived type, such as Type in CheckConfig, are left alone.
      static_cast<XMLNode&>(out.Attrib) = readNode(child);
      attrib = true;
    } else if (!config && named(child, "config")) {
      static_cast<XMLNode&>(out.Config) = readNode(child);
      config = true;
    } else if (!state && named(child, "state")) {
      static_cast<XMLNode&>(out.State) = readNode(child);
      state = true;
    }
  }
  return out;
}

errors::Result<Filterset> ReadFilterset(std::string_view xml) {
  pugi::xml_document doc;
  auto root = parseRoot(doc, xml, "filterset");
  if (!root) return std::unexpected(std::move(root.error()));
  Filterset out;
  out.XMLName = elementName(*root);
  auto seq = intAttr<std::int64_t>(*root, "seq");
  if (!seq) return std::unexpected(std::move(seq.error()));
  out.Seq = *seq;
  out.Name = textAttr(*root, "name");
  auto cull = boolAttr(*root, "cull");
  if (!cull) return std::unexpected(std::move(cull.error()));
  out.Cull = *cull;
  for (auto child : root->children()) {
    if (named(child, "rule")) out.Rules.push_back(readNode(child));
    else if (named(child, "seq")) out.SeqEl = readNode(child).Content;
  }
  return out;
}

errors::Result<Tavos> ReadTavos(std::string_view xml) {
  pugi::xml_document doc;
  // The root's name is not checked here, so a well-formed document without "tavo" children gives
  // an empty list, not an error.
  auto root = parseRoot(doc, xml);
  if (!root) return std::unexpected(std::move(root.error()));
  Tavos out;
  for (auto child : root->children()) {
    if (!named(child, "tavo")) continue;
    // Filled by position, so the order must follow the members of Tavo. They are all strings, and
    // a swapped pair would still compile.
    out.push_back({textAttr(child, "cn"), textAttr(child, "last_connect"), textAttr(child, "state"),
                   textAttr(child, "local"), textAttr(child, "remote"), textAttr(child, "type"),
                   textAttr(child, "remote_cn"), textAttr(child, "checkpoint"), textAttr(child, "session_events"),
                   textAttr(child, "session_bytes"), textAttr(child, "session_duration"),
                   textAttr(child, "last_event"), textAttr(child, "last_event_age")});
  }
  return out;
}

errors::Result<Reverses> ReadReverses(std::string_view xml) {
  pugi::xml_document doc;
  auto root = parseRoot(doc, xml);
  if (!root) return std::unexpected(std::move(root.error()));
  Reverses out;
  // As in ReadTavos, only direct children of the root are considered, whatever the root is called,
  // and other elements are skipped.
  for (auto child : root->children()) {
    if (!named(child, "reverse")) continue;
    out.push_back({textAttr(child, "id"), textAttr(child, "fd"), textAttr(child, "uptime"),
                   textAttr(child, "in_bytes"), textAttr(child, "in_frames"), textAttr(child, "out_bytes"),
                   textAttr(child, "out_frams"), textAttr(child, "proxy_ipv4"), textAttr(child, "proxy_ipv6")});
  }
  return out;
}

// Collects hosts and account mappings in document order. The first malformed number ends the read
// with an error, so a partly filled configuration is not returned.
errors::Result<SwimlaneConfig> ReadSwimlaneConfig(std::string_view xml) {
  pugi::xml_document doc;
  auto root = parseRoot(doc, xml, "swimlane");
  if (!root) return std::unexpected(std::move(root.error()));
  SwimlaneConfig out;
  out.XMLName = elementName(*root);
  for (auto child : root->children()) {
    if (named(child, "bootstrap")) {
      auto cluster = intAttr<std::int32_t>(child, "cluster");
      if (!cluster) return std::unexpected(std::move(cluster.error()));
      out.Hosts.push_back({textAttr(child, "host"), *cluster});
    } else if (named(child, "account_map")) {
      // Entries from several "account_map" elements end up in one list. A "map" with account="12"
      // and cluster="3" gives {12, 3}; without the cluster attribute it gives {12, 0}.
      for (auto m : child.children()) {
        if (!named(m, "map")) continue;
        auto account = intAttr<std::int32_t>(m, "account");
        if (!account) return std::unexpected(std::move(account.error()));
        auto cluster = intAttr<std::int32_t>(m, "cluster");
        if (!cluster) return std::unexpected(std::move(cluster.error()));
        out.AccountMap.push_back({*account, *cluster});
      }
    }
  }
  return out;
}

}  // namespace dravik::vantrel
