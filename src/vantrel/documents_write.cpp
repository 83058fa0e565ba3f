/*
 * Turns in-memory documents into XML text by appending to a single string, with no tree library in
 * between. Names are checked and text values escaped as they go out, and a failure deep in the
 * recursion travels up as a Status until the public writers turn it into a failed Result, so
 * partly built text is dropped. The writers add no XML declaration; a sender that needs one puts
 * it in front.
 */
#include "toolkit/xml_text.h"
#include "vantrel/documents.h"

namespace dravik::vantrel {

namespace {

errors::Error encodeError(std::string why) {
  return errors::WrapForeign({std::move(why), {}}, errors::ErrInvalidValue, "unable to write xml document");
}

// Escapes text or an attribute value; fails on what XML 1.0 cannot carry.
errors::Status appendEscaped(std::string& out, std::string_view text) {
  if (auto why = toolkit::AppendXMLEscaped(out, text)) return std::unexpected(encodeError(std::move(*why)));
  return {};
}

// A byte-wise check, looser than XML's own name rule: bytes from 0x80 up pass undecoded, so UTF-8
// names get through. A digit, '-' or '.' may not come first: "a-1" passes, "1a" fails.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  char first = name.front();
  return !(first == '-' || first == '.' || (first >= '0' && first <= '9'));
}

// Spaces other than xmlns are dropped: Space "xmlns" with Local "x" gives "xmlns:x", while Space
// "y" with Local "x" gives "x".
std::string qualified(const QName& name) {
  if (name.Space == "xmlns") return "xmlns:" + name.Local;
  return name.Local;
}

errors::Status writeNode(std::string& out, const XMLNode& node) {
  if (!validName(node.XMLName.Local)) return std::unexpected(encodeError("invalid element name"));
  out += '<';
  out += node.XMLName.Local;
  bool declared = false;
  for (const auto& a : node.Attrs) {
    std::string name = qualified(a.Name);
    if (!validName(name)) return std::unexpected(encodeError("invalid attribute name"));
    // Remembered so that the namespace step below does not write a second xmlns, which XML forbids
    // in one element.
    if (name == "xmlns") declared = true;
    out += ' ';
    out += name;
    out += "=\"";
    if (auto st = appendEscaped(out, a.Value); !st) return st;
    out += '"';
  }
  // An element of a namespace names it, unless its own attributes already do.
  if (!node.XMLName.Space.empty() && node.XMLName.Space != "xmlns" && !declared) {
    out += " xmlns=\"";
    if (auto st = appendEscaped(out, node.XMLName.Space); !st) return st;
    out += '"';
  }
  out += '>';
  // Children win over text: a node that has both is written without its Content.
  if (!node.Nodes.empty()) {
    for (const auto& child : node.Nodes)
      if (auto st = writeNode(out, child); !st) return st;
  } else if (auto st = appendEscaped(out, node.Content); !st) {
    return st;
  }
  out += "</";
  out += node.XMLName.Local;
  out += '>';
  return {};
}

errors::Status writeHost(std::string& out, const SwimlaneHost& host) {
  out += "<bootstrap host=\"";
  if (auto st = appendEscaped(out, host.Host); !st) return st;
  out += '"';
  // Zero counts as no cluster and leaves the attribute out.
  if (host.ClusterID != 0) out += " cluster=\"" + std::to_string(host.ClusterID) + "\"";
  out += "></bootstrap>";
  return {};
}

}  // namespace

errors::Result<std::string> WriteXMLNode(const XMLNode& node) {
  std::string out;
  if (auto st = writeNode(out, node); !st) return std::unexpected(std::move(st.error()));
  return out;
}

errors::Result<std::string> WriteTolvarCluster(const TolvarCluster& doc) {
  std::string out = "<tolvar>";
  for (const auto& host : doc.Hosts)
    if (auto st = writeHost(out, host); !st) return std::unexpected(std::move(st.error()));
  out += "</tolvar>";
  return out;
}

errors::Result<std::string> WriteTolvarClusterMap(const TolvarClusterMap& doc) {
  std::string out = "<tolvar>";
  for (const auto& m : doc.AccountMap) {
    out += "<map account=\"" + std::to_string(m.AccountID) + "\"";
    if (m.ClusterID != 0) out += " cluster=\"" + std::to_string(m.ClusterID) + "\"";
    out += "></map>";
  }
  out += "</tolvar>";
  return out;
}

}  // namespace dravik::vantrel
