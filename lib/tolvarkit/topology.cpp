/*
 * Assigns metrics to nodes by consistent hashing: each node owns as many points on a ring of
 * SHA-256 values as its weight, and a key goes to the nodes found onward from its own hash.
 * decodeTopologyXML fills in nodes and copy counts, but only compile() builds the ring, so it has
 * to run before the Find methods, which otherwise report an empty topology. Ring slots refer to
 * nodes by index, so changed Nodes need a new compile(), with Hash cleared or updated first
 * because it is checked against them.
 */
#include "tolvarkit/topology.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace tolvarkit {
namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

// High byte first whatever the host's byte order, since these bytes are hashed: 258 gives 01 02.
void appendBE16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Lower case matters: compile() compares Hash as text, so the same digest in capitals would not
// match.
std::string hexLower(const Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

// A missing or empty attribute counts as 0. Anything else must be digits throughout, as from_chars
// takes neither spaces nor a sign for unsigned types.
template <class T>
Status readAttribute(const pugi::xml_node& node, const char* name, T& out) {
  const pugi::xml_attribute attr = node.attribute(name);
  const std::string_view text = attr ? attr.value() : "";
  if (text.empty()) {
    out = 0;
    return {};
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first foreign character, so "12x" is caught only by comparing
  // end.
  if (ec != std::errc() || end != text.data() + text.size() || v > std::numeric_limits<T>::max()) {
    // Out of range covers both a number too big for 64 bits and one that parsed whole but exceeds
    // T, such as 70000 for a 16-bit field.
    const char* why = ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size())
                          ? "value out of range"
                          : "invalid syntax";
    return Fail(fmt::format("failed to decode XML: strconv.ParseUint: parsing \"{}\": {}", text, why));
  }
  out = static_cast<T>(v);
  return {};
}

}  // namespace

// Any other text, including an empty one, means both sides.
TopoSide ParseTopoSide(std::string_view text) {
  if (text == "a" || text == "A") return TopoSideA;
  if (text == "b" || text == "B") return TopoSideB;
  return TopoSideBoth;
}

std::string TopoSideText(TopoSide side) {
  if (side == TopoSideA) return "a";
  if (side == TopoSideB) return "b";
  return "both";
}

// Only the UUID is lowered; metric names stay case-sensitive. "AB-1" with "Cpu" gives "ab-1-Cpu".
// Changing this format would move metrics to other nodes.
std::string MetricKey(std::string_view checkUUID, std::string_view metric) {
  std::string key(checkUUID);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  key += '-';
  key += metric;
  return key;
}

Status Topology::compile() {
  // The older count stands in when the newer is 0, then both are made equal: 0 and 3 become 3 and
  // 3.
  if (WriteCopies == 0) WriteCopies = OldWriteCopies;
  OldWriteCopies = WriteCopies;
  // One node with a side switches the whole topology to side mode, which changes both the hash
  // input and the search.
  useSide_ = std::any_of(Nodes.begin(), Nodes.end(), [](const TopologyNode& n) { return n.Side != TopoSideBoth; });

  std::string hashed;
  std::size_t slots = 0;
  // Hashes the nodes in list order, so the same nodes in another order give another Hash. Side
  // enters as its numeric enum value, which is therefore part of the format.
  for (const TopologyNode& n : Nodes) {
    hashed += n.ID;
    hashed.append(2, '\0');
    appendBE16(hashed, n.Weight);
    if (useSide_) appendBE16(hashed, n.Side);
    slots += n.Weight;
  }
  // Two copies is the unmarked case and adds nothing. Another count is appended in the shape of a
  // node record: 38 zero bytes stand for a 36-byte ID and its two zeros, then the count takes the
  // place of the weight.
  if (WriteCopies != 2) {
    hashed.append(38, '\0');
    appendBE16(hashed, WriteCopies);
    if (useSide_) hashed.append(2, '\0');
  }
  const std::string computed = hexLower(sha256(hashed));
  if (Hash.empty()) {
    Hash = computed;
  } else if (Hash != computed) {
    // Returns before ring_ is replaced.
    return Fail("bad topology hash");
  }

  std::vector<topologyNodeSlot> ring;
  ring.reserve(slots);
  for (std::size_t i = 0; i < Nodes.size(); ++i) {
    const TopologyNode& n = Nodes[i];
    // The hashed block is 36 bytes of ID, cut or zero-padded, plus a two-byte replica number.
    // Weight 3 gives endings 00 00, 00 01 and 00 02; weight 0 gives no slots, so such a node is
    // never found though it still counts in Hash.
    std::string buf(38, '\0');
    std::copy_n(n.ID.begin(), std::min<std::size_t>(36, n.ID.size()), buf.begin());
    for (std::uint32_t u = 0; u < n.Weight; ++u) {
      buf[36] = static_cast<char>(u >> 8);
      buf[37] = static_cast<char>(u & 0xff);
      topologyNodeSlot slot;
      slot.Location = sha256(buf);
      // Forcing the top bit puts side A in the lower half of the ring, 00 to 7f, and side B in the
      // upper half. Nodes for both sides keep their hash and can land in either.
      if (n.Side == TopoSideA) slot.Location[0] &= 0x7f;
      if (n.Side == TopoSideB) slot.Location[0] |= 0x80;
      slot.Node = i;
      slot.Idx = static_cast<std::uint16_t>(u);
      ring.push_back(slot);
    }
  }
  // Entries with the same ID produce equal locations; a stable sort keeps them in list order, so
  // the result is repeatable.
  std::stable_sort(ring.begin(), ring.end(),
                   [](const topologyNodeSlot& a, const topologyNodeSlot& b) { return a.Location < b.Location; });
  ring_ = std::move(ring);
  return {};
}

// Gives the index of the first acceptable node at or after location, wrapping at the end of the
// ring, or npos when none is left.
std::size_t Topology::nextNode(const Digest& location, const std::vector<std::size_t>& found) const {
  const bool wantB = (location[0] & 0x80) != 0;
  auto start = std::lower_bound(ring_.begin(), ring_.end(), location,
                                [](const topologyNodeSlot& s, const Digest& l) { return s.Location < l; });
  const std::size_t first = start == ring_.end() ? 0 : static_cast<std::size_t>(start - ring_.begin());
  auto qualifies = [&](const topologyNodeSlot& s) {
    // In side mode a slot must lie in the same half of the ring as the location.
    if (useSide_ && ((s.Location[0] & 0x80) != 0) != wantB) return false;
    const std::string& id = Nodes[s.Node].ID;
    // Compares IDs, not indexes, so two entries sharing an ID count as one node.
    return std::none_of(found.begin(), found.end(), [&](std::size_t f) { return Nodes[f].ID == id; });
  };
  for (std::size_t i = first; i < ring_.size(); ++i) {
    if (qualifies(ring_[i])) return ring_[i].Node;
  }
  // Starts over from 0. Slots from first onward were already rejected, so only earlier ones can
  // match now.
  for (std::size_t i = 0; i < ring_.size(); ++i) {
    if (qualifies(ring_[i])) return ring_[i].Node;
  }
  return std::string::npos;
}

// May return fewer than n nodes, since it stops at the first search that finds nothing new; n of 0
// or less gives an empty list.
Result<std::vector<TopologyNode>> Topology::FindN(std::string_view key, int n) const {
  if (ring_.empty()) return Fail("unable to find n nodes: empty topology");
  Digest location = sha256(key);
  std::vector<std::size_t> found;
  while (static_cast<int>(found.size()) < n) {
    const std::size_t next = nextNode(location, found);
    if (next == std::string::npos) break;
    found.push_back(next);
    // Jumps to the opposite half of the ring so that copies alternate between sides: a hash
    // starting 0x35 is searched at 0x35, then 0xb5, then 0x35 again with the earlier nodes
    // excluded.
    location[0] ^= 0x80;
  }
  std::vector<TopologyNode> out;
  out.reserve(found.size());
  for (std::size_t i : found) out.push_back(Nodes[i]);
  return out;
}

// Uses the copy count as settled by compile().
Result<std::vector<TopologyNode>> Topology::FindMetric(std::string_view checkUUID, std::string_view metric) const {
  return FindN(MetricKey(checkUUID, metric), WriteCopies);
}

Result<std::vector<TopologyNode>> Topology::FindMetricN(std::string_view checkUUID, std::string_view metric,
                                                        int n) const {
  return FindN(MetricKey(checkUUID, metric), n);
}

Result<std::vector<std::string>> Topology::FindMetricNodeIDs(std::string_view checkUUID,
                                                             std::string_view metric) const {
  auto nodes = FindMetric(checkUUID, metric);
  if (!nodes) return Fail(nodes.error());
  std::vector<std::string> ids;
  ids.reserve(nodes->size());
  for (const auto& n : *nodes) ids.push_back(n.ID);
  return ids;
}

// Reads no hash from the XML, so the first compile() fills Hash in instead of checking it.
// Children other than node elements are ignored.
Result<Topology> decodeTopologyXML(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) {
    return Fail(fmt::format("failed to decode XML: {} at offset {}", parsed.description(), parsed.offset));
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) return Fail("failed to decode XML: EOF");
  if (std::string_view(root.name()) != "nodes") {
    return Fail(fmt::format("failed to decode XML: expected element type <nodes> but have <{}>", root.name()));
  }
  Topology t;
  if (auto s = readAttribute(root, "n", t.OldWriteCopies); !s) return Fail(s.error());
  if (auto s = readAttribute(root, "write_copies", t.WriteCopies); !s) return Fail(s.error());
  for (const pugi::xml_node& el : root.children("node")) {
    TopologyNode n;
    n.ID = el.attribute("id").value();
    n.Address = el.attribute("address").value();
    Status s = readAttribute(el, "port", n.Port);
    // Each read runs only if the previous one succeeded, so the first bad attribute is the one
    // reported.
    if (s) s = readAttribute(el, "apiport", n.APIPort);
    if (s) s = readAttribute(el, "weight", n.Weight);
    if (!s) return Fail(s.error());
    std::string side = el.attribute("side").value();
    for (char& c : side) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    n.Side = ParseTopoSide(side);
    t.Nodes.push_back(std::move(n));
  }
  return t;
}

// Writes both copy counts as they stand, but neither ring nor Hash; a topology read back needs
// compile() again.
Result<std::string> encodeTopologyXML(const Topology& topology) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("nodes");
  root.append_attribute("n").set_value(static_cast<unsigned>(topology.OldWriteCopies));
  root.append_attribute("write_copies").set_value(static_cast<unsigned>(topology.WriteCopies));
  for (const TopologyNode& n : topology.Nodes) {
    pugi::xml_node el = root.append_child("node");
    el.append_attribute("id").set_value(n.ID.c_str());
    el.append_attribute("address").set_value(n.Address.c_str());
    el.append_attribute("port").set_value(static_cast<unsigned>(n.Port));
    el.append_attribute("apiport").set_value(static_cast<unsigned>(n.APIPort));
    el.append_attribute("weight").set_value(static_cast<unsigned>(n.Weight));
    el.append_attribute("side").set_value(TopoSideText(n.Side).c_str());
  }
  struct Sink : pugi::xml_writer {
    std::string out;
    // pugixml may deliver the output in several chunks, so each one is appended.
    void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
  } sink;
  doc.save(sink, "", pugi::format_raw | pugi::format_no_declaration);
  // A member of a local is not moved implicitly on return; without std::move the text would be
  // copied.
  return std::move(sink.out);
}

}  // namespace tolvarkit
