// A fake cluster of time-series nodes on loopback ports. Each node has its own identity, version
// and topology hash, and serves the cluster's documents: statistics (GET /stats.json), gossip
// (GET /gossip/json), the topology document (GET /topology/xml/<hash>) listing every node at
// 127.0.0.1 with its port, its state (GET /state), and takes topologies (POST /topology/<hash>) and
// activations (GET /activate/<hash>). Tests change a node's gossip age or drop its gossip entry,
// and set further routes on each node (ZELK, fetch, failures) through Node().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/lumbra_node.h"

namespace dravik::fakes {

struct LumbraClusterNode {
  std::string ID;
  std::string SemVer = "1.2.3";
  std::string Topology;  // the hash the node reports
  std::uint16_t Weight = 1;
  std::string Side;  // "a", "b" or empty
  double GossipAge = 0.5;
  bool InGossip = true;
};

class LumbraCluster {
 public:
  // Nodes with identities "00000000-0000-4000-8000-00000000000<i>" reporting the hash "topo-1".
  explicit LumbraCluster(std::size_t nodes, unsigned writeCopies = 2);
  LumbraCluster(const LumbraCluster&) = delete;
  LumbraCluster& operator=(const LumbraCluster&) = delete;

  std::size_t Size() const { return nodes_.size(); }
  LumbraNode& Node(std::size_t i) { return *nodes_[i]; }
  std::string URL(std::size_t i) const { return nodes_[i]->URL(); }
  std::vector<std::string> URLs() const;
  std::string ID(std::size_t i) const;

  // Changes under the cluster's lock; the next request sees them.
  void Update(std::size_t i, const std::function<void(LumbraClusterNode&)>& change);
  void SetGossipAge(std::size_t i, double age);
  void DropGossip(std::size_t i);
  // Every node reports this hash from now on.
  void SetTopologyHash(const std::string& hash);
  void SetWriteCopies(unsigned writeCopies);

  std::string StatsJSON(std::size_t i) const;
  std::string GossipJSON() const;
  std::string TopologyXML() const;
  // Topologies posted to the node, in order.
  std::vector<std::string> LoadedTopologies(std::size_t i) const;

 private:
  void install(std::size_t i);

  mutable std::mutex mu_;
  unsigned writeCopies_;
  std::vector<LumbraClusterNode> info_;
  std::vector<std::vector<std::string>> loaded_;
  std::vector<std::unique_ptr<LumbraNode>> nodes_;
};

}  // namespace dravik::fakes
