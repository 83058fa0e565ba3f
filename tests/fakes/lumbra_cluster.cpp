/*
 * Gives every node routes that build their documents on request from one table, so a test's change
 * shows in the next answer of each node. info_, loaded_ and nodes_ run in parallel: index i means
 * the same node in all three. The mutex guards the first two and writeCopies_; nodes_ is filled in
 * the constructor and not changed after, so it is read without the lock. Being declared last,
 * nodes_ is destroyed first, while the data its handlers use still exists.
 */
#include "fakes/lumbra_cluster.h"

#include <fmt/format.h>

namespace dravik::fakes {
namespace {

LumbraAnswer jsonAnswer(std::string body) {
  return LumbraAnswer{200, {{"Content-Type", "application/json"}}, std::move(body), false};
}

// Adds the surrounding quotation marks itself, so the templates below leave its placeholders bare.
// Only quotes and backslashes are escaped: a"b becomes "a\"b".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

LumbraCluster::LumbraCluster(std::size_t nodes, unsigned writeCopies) : writeCopies_(writeCopies) {
  for (std::size_t i = 0; i < nodes; ++i) {
    LumbraClusterNode info;
    // Indexes start at 0 but identities at 1: node 0 gets twelve digits ending in 1.
    info.ID = fmt::format("00000000-0000-4000-8000-{:012}", i + 1);
    info.Topology = "topo-1";
    info_.push_back(info);
    loaded_.emplace_back();
    nodes_.push_back(std::make_unique<LumbraNode>());
  }
  // A second pass, so that no handler walks nodes_ while it is still growing.
  for (std::size_t i = 0; i < nodes; ++i) install(i);
}

std::vector<std::string> LumbraCluster::URLs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->URL());
  return out;
}

std::string LumbraCluster::ID(std::size_t i) const {
  std::lock_guard lock(mu_);
  return info_[i].ID;
}

void LumbraCluster::Update(std::size_t i, const std::function<void(LumbraClusterNode&)>& change) {
  std::lock_guard lock(mu_);
  // Runs with the lock held, and the mutex is not recursive: the callback must not call the
  // cluster's locking methods, such as ID.
  change(info_[i]);
}

void LumbraCluster::SetGossipAge(std::size_t i, double age) {
  Update(i, [&](LumbraClusterNode& n) { n.GossipAge = age; });
}

void LumbraCluster::DropGossip(std::size_t i) {
  Update(i, [](LumbraClusterNode& n) { n.InGossip = false; });
}

void LumbraCluster::SetTopologyHash(const std::string& hash) {
  std::lock_guard lock(mu_);
  for (auto& n : info_) n.Topology = hash;
}

void LumbraCluster::SetWriteCopies(unsigned writeCopies) {
  std::lock_guard lock(mu_);
  writeCopies_ = writeCopies;
}

std::string LumbraCluster::StatsJSON(std::size_t i) const {
  std::lock_guard lock(mu_);
  const auto& n = info_[i];
  return fmt::format(
      R"({{"identity":{{"_value":{}}},"semver":{{"_value":{}}},"topology":{{"current":{{"_value":{}}},"next":{{"_value":""}}}},"uptime":{{"_type":"L","_value":12}}}})",
      quoted(n.ID), quoted(n.SemVer), quoted(n.Topology));
}

std::string LumbraCluster::GossipJSON() const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  bool first = true;
  for (const auto& n : info_) {
    if (!n.InGossip) continue;
    // A flag rather than the index decides the comma, as the first nodes may be left out.
    if (!first) out += ',';
    first = false;
    out += fmt::format(
        R"({{"id":{},"gossip_time":"1700000000.25","gossip_age":"{}","topo_current":{},"topo_next":"","topo_state":"n/a","latency":{{}}}})",
        quoted(n.ID), n.GossipAge, quoted(n.Topology));
  }
  return out + "]";
}

std::string LumbraCluster::TopologyXML() const {
  std::lock_guard lock(mu_);
  // Both attributes take writeCopies_, not the number of nodes: three nodes with 2 copies give
  // n="2" write_copies="2".
  std::string out = fmt::format(R"(<nodes n="{0}" write_copies="{0}">)", writeCopies_);
  for (std::size_t i = 0; i < info_.size(); ++i) {
    const auto& n = info_[i];
    out += fmt::format(R"(<node id="{}" address="127.0.0.1" port="{}" apiport="{}" weight="{}"{}/>)", n.ID,
                       nodes_[i]->Port(), nodes_[i]->Port(), n.Weight,
                       n.Side.empty() ? std::string() : fmt::format(R"( side="{}")", n.Side));
  }
  return out + "</nodes>";
}

std::vector<std::string> LumbraCluster::LoadedTopologies(std::size_t i) const {
  std::lock_guard lock(mu_);
  return loaded_[i];
}

void LumbraCluster::install(std::size_t i) {
  LumbraNode& node = *nodes_[i];
  node.Route("GET", "/stats.json", [this, i](const LumbraRequest&) { return jsonAnswer(StatsJSON(i)); });
  node.Route("GET", "/gossip/json", [this](const LumbraRequest&) { return jsonAnswer(GossipJSON()); });
  // Whatever hash follows the prefix, the answer is the current document.
  node.Route("GET", "/topology/xml/", [this](const LumbraRequest&) {
    return LumbraAnswer{200, {{"Content-Type", "application/xml"}}, TopologyXML(), false};
  });
  node.Route("GET", "/state", [this, i](const LumbraRequest&) {
    // Locked here because info_ is read directly; the handlers above leave locking to the methods
    // they call.
    std::lock_guard lock(mu_);
    const auto& n = info_[i];
    return jsonAnswer(fmt::format(
        R"({{"identity":{},"current":{},"next":"","nnt":{{"rollups":[60,300],"aggregate":{{"fs":{{"id":1,"totalMb":100.5,"availMb":50}},"put.calls":3}},"rollup_60":{{"get.calls":2}}}},"base_rollup":60,"rollups":[60,300],"features":{{"text:store":"1","nnt:store":"0"}},"version":{},"application":"fake"}})",
        quoted(n.ID), quoted(n.Topology), quoted(n.SemVer)));
  });
  node.Route("POST", "/topology/", [this, i](const LumbraRequest& req) {
    std::lock_guard lock(mu_);
    // The body is only recorded. The hash the node reports stays the same until a test changes it.
    loaded_[i].push_back(req.Body);
    return LumbraAnswer{200, {}, "", false};
  });
  node.Route("GET", "/activate/", LumbraAnswer{200, {}, "", false});
}

}  // namespace dravik::fakes
