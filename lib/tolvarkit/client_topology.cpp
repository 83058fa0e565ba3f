// The client's topology: fetching and caching the compiled ring, placing metrics, and learning
// the cluster's nodes from the topology in every watcher pass.
#include "tolvarkit/client.h"
#include "toolkit/url_query.h"

namespace tolvarkit {

// Returns the compiled ring for the hash the chosen node reports, from the cache when it matches
// and otherwise by fetching, decoding and compiling it. The type is written with its namespace
// because, inside the class, the plain name means the method Topology.
Result<std::shared_ptr<const tolvarkit::Topology>> TolvarClient::GetTopologyInfoContext(const Context& ctx,
                                                                                       const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  const std::string hash = node->GetCurrentTopology();
  // The hash is learned from earlier answers or from a topology; until then there is nothing to
  // ask for.
  if (hash.empty()) return Fail("no active topology");
  {
    std::shared_lock lock(mu_);
    // Both conditions matter: do_ can set a new hash and clear the ring, which leaves a matching
    // hash without a compiled topology.
    if (hash == currentTopology_ && currentTopologyCompiled_) return currentTopologyCompiled_;
  }
  // The hash comes from a node's answer; escaped, it can only name a topology.
  RequestResult r = DoRequestContext(ctx, node, "GET", "/topology/xml/" + dravik::toolkit::PathEscape(hash));
  if (r.Err) return Fail(*r.Err);
  auto topology = decodeTopologyXML(r.Body);
  if (!topology) return Fail(Error::Wrap("unable to decode Lumbra response", topology.error()));
  // Compiled before it is shared, since the cached object is const and is read by several callers
  // without a lock.
  if (auto s = topology->compile(); !s) return Fail(s.error());
  auto compiled = std::make_shared<const tolvarkit::Topology>(std::move(*topology));
  {
    std::unique_lock lock(mu_);
    // Hash and ring are stored under one lock, so a reader never pairs the ring with another hash.
    // mu_ is not held during the fetch, because the request path locks it too.
    currentTopology_ = hash;
    currentTopologyCompiled_ = compiled;
  }
  return compiled;
}

Result<std::shared_ptr<const tolvarkit::Topology>> TolvarClient::GetTopologyInfo(const Nodes& nodes) {
  return GetTopologyInfoContext(Context(), nodes);
}

// Prefers the cached ring whatever node it came from, then asks the active nodes in turn until one
// answers. Returns null when none can, which callers must check.
std::shared_ptr<const tolvarkit::Topology> TolvarClient::Topology() {
  {
    std::shared_lock lock(mu_);
    if (currentTopologyCompiled_) return currentTopologyCompiled_;
  }
  for (const auto& node : ListActiveNodes()) {
    if (auto t = GetTopologyInfo({node})) return *t;
  }
  return nullptr;
}

// A missing topology and a failed placement both give an empty list, so callers cannot tell them
// apart.
std::vector<std::string> TolvarClient::FindMetricNodeIDs(std::string_view checkUUID, std::string_view metric) {
  auto t = Topology();
  if (!t) return {};
  auto ids = t->FindMetricNodeIDs(checkUUID, metric);
  if (!ids) return {};
  return std::move(*ids);
}

// A null node needs no check here; DoRequestContext reports it as an error.
Status TolvarClient::LoadTopologyContext(const Context& ctx, std::string_view hash,
                                         const tolvarkit::Topology& topology, const NodePtr& node) {
  auto xml = encodeTopologyXML(topology);
  if (!xml) return Fail(Error::Wrap("failed to encode request data", xml.error()));
  RequestResult r =
      DoRequestContext(ctx, node, "POST", "/topology/" + dravik::toolkit::PathEscape(hash), std::string_view(*xml));
  if (r.Err) return Fail(*r.Err);
  return {};
}

Status TolvarClient::LoadTopology(std::string_view hash, const tolvarkit::Topology& topology, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  return LoadTopologyContext(Context(), hash, topology, node);
}

Status TolvarClient::ActivateTopologyContext(const Context& ctx, std::string_view hash, const NodePtr& node) {
  RequestResult r = DoRequestContext(ctx, node, "GET", "/activate/" + dravik::toolkit::PathEscape(hash));
  if (r.Err) return Fail(*r.Err);
  return {};
}

Status TolvarClient::ActivateTopology(std::string_view hash, const NodePtr& node) {
  return ActivateTopologyContext(Context(), hash, node);
}

// One watcher pass: the first active node that yields a topology with nodes ends it, and a node
// that fails is logged and skipped.
void TolvarClient::watchTopology(const Context& ctx) {
  std::chrono::nanoseconds timeout;
  {
    std::shared_lock lock(mu_);
    timeout = timeout_;
  }
  for (const auto& node : ListActiveNodes()) {
    const std::string host = node->GetURL().Host;
    // The timeout applies to each node asked, so a slow one does not use up the time of the next.
    auto [askCtx, cancel] = ctx.WithTimeout(timeout);
    auto topology = GetTopologyInfoContext(askCtx, {node});
    cancel();
    if (!topology) {
      LogErrorf("error getting topology info from node {}: {}", host, topology.error().Text());
      continue;
    }
    if (!*topology || (*topology)->Nodes.empty()) {
      LogErrorf("received no topology info from node {}", host);
      continue;
    }
    const std::string hash = node->GetCurrentTopology();
    for (const auto& tnode : (*topology)->Nodes) {
      // Starts from a fresh context, which gives every node in the topology its own full timeout.
      auto [learnCtx, cancelLearn] = Context().WithTimeout(timeout);
      populateNodeInfo(learnCtx, hash, tnode);
      cancelLearn();
    }
    return;
  }
}

// Updates a node the client already knows, or registers a new one. Nodes are matched by ID and not
// by address, so a node that has moved keeps its entry and gets the new URL.
void TolvarClient::populateNodeInfo(const Context& ctx, const std::string& hash, const TopologyNode& tnode) {
  URL url;
  url.Scheme = "http";
  url.Host = fmt::format("{}:{}", tnode.Address, tnode.APIPort);
  url.HasAuthority = true;
  bool known = false;
  {
    std::unique_lock lock(mu_);
    // Inactive nodes are searched too; otherwise a node that is down would be added a second time.
    // The break leaves only the inner loop.
    for (Nodes* list : {&activeNodes_, &inactiveNodes_}) {
      for (const auto& n : *list) {
        if (n->Identifier() == tnode.ID) {
          n->setURL(url);
          n->setCurrentTopology(hash);
          known = true;
          break;
        }
      }
    }
    if (hash != currentTopology_) {
      currentTopology_ = hash;
      currentTopologyCompiled_.reset();
    }
  }
  // From here on the lock is released, as the stats request below goes over the network and takes
  // mu_ itself.
  if (known) return;
  auto node = std::make_shared<TolvarNode>(url, tnode.ID, hash);
  // Tested before the stats request, so a denied host is neither contacted nor added.
  if (deniedHost(url)) {
    LogWarnf("deny host found from topology: {}", url.Host);
    return;
  }
  auto stats = GetStatsNodeContext(ctx, node);
  if (!stats) {
    // A node that does not answer is still added, but not activated.
    AddNodes({node});
    return;
  }
  // The identity is set before the node is handed to the client's lists.
  node->setIdentity(stats->Identity(), stats->SemVer());
  AddNodes({node});
  ActivateNodes({node});
}

}  // namespace tolvarkit
