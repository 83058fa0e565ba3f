// The cluster's topology: which nodes exist, their weights and sides, and the consistent-hash ring
// built from them that places every metric on its owners.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvarkit/error.h"

namespace tolvarkit {

// 0 both, 1 "a", 2 "b".
using TopoSide = std::uint8_t;
inline constexpr TopoSide TopoSideBoth = 0;
inline constexpr TopoSide TopoSideA = 1;
inline constexpr TopoSide TopoSideB = 2;

// "a" or "b" in either case give their side; any other text gives both.
TopoSide ParseTopoSide(std::string_view text);
std::string TopoSideText(TopoSide side);

struct TopologyNode {
  std::string ID;
  std::string Address;
  std::uint16_t Port = 0;
  std::uint16_t APIPort = 0;
  std::uint16_t Weight = 0;
  TopoSide Side = TopoSideBoth;
  std::uint8_t WriteCopies = 0;  // not in the document
  bool operator==(const TopologyNode&) const = default;
};

struct topologyNodeSlot {
  std::array<std::uint8_t, 32> Location{};
  std::size_t Node = 0;  // index into the topology's Nodes
  std::uint16_t Idx = 0;
};

class Topology {
 public:
  std::uint8_t OldWriteCopies = 0;  // attribute n
  std::uint8_t WriteCopies = 0;     // attribute write_copies
  std::string Hash;                 // not in the document
  std::vector<TopologyNode> Nodes;

  // Checks the hash (or takes the computed one when Hash is empty) and builds the ring.
  Status compile();
  bool UsesSides() const { return useSide_; }

  Result<std::vector<TopologyNode>> FindN(std::string_view key, int n) const;
  Result<std::vector<TopologyNode>> Find(std::string_view key) const { return FindN(key, WriteCopies); }
  Result<std::vector<TopologyNode>> FindMetric(std::string_view checkUUID, std::string_view metric) const;
  Result<std::vector<TopologyNode>> FindMetricN(std::string_view checkUUID, std::string_view metric, int n) const;
  Result<std::vector<std::string>> FindMetricNodeIDs(std::string_view checkUUID, std::string_view metric) const;

  // The ring's order.
  std::size_t Len() const { return ring_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return ring_[i].Location < ring_[j].Location; }
  void Swap(std::size_t i, std::size_t j) { std::swap(ring_[i], ring_[j]); }
  const std::vector<topologyNodeSlot>& Ring() const { return ring_; }

 private:
  // The index of the next owner for the location, or npos.
  std::size_t nextNode(const std::array<std::uint8_t, 32>& location, const std::vector<std::size_t>& found) const;

  bool useSide_ = false;
  std::vector<topologyNodeSlot> ring_;
};

// The check UUID in lower case, "-", the metric name unchanged.
std::string MetricKey(std::string_view checkUUID, std::string_view metric);

// The topology document: root "nodes" with "n" and "write_copies", one "node" element per node.
Result<Topology> decodeTopologyXML(std::string_view xml);
// The document without an XML declaration.
Result<std::string> encodeTopologyXML(const Topology& topology);

}  // namespace tolvarkit
