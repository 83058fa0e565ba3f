// The node documents, the two node lists, node choice, the health test and the watcher.
#include <algorithm>
#include <thread>

#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"

namespace tolvarkit {
namespace {

// Nodes are matched by Key(), not by pointer, so two separate objects with the same key count as
// one node. The list methods below call this with mu_ already held.
bool holds(const Nodes& list, const std::string& key) {
  return std::any_of(list.begin(), list.end(), [&](const NodePtr& n) { return n->Key() == key; });
}

void removeKeys(Nodes& list, const Nodes& gone) {
  std::vector<std::string> keys;
  for (const auto& n : gone) keys.push_back(n->Key());
  std::erase_if(list, [&](const NodePtr& n) { return std::find(keys.begin(), keys.end(), n->Key()) != keys.end(); });
}

template <class T>
Result<T> decodeAnswer(const RequestResult& r, Result<T> (*decode)(std::string_view)) {
  // A request error is passed on unchanged. Only a decoding failure gets the added prefix, so the
  // two can be told apart by their text.
  if (r.Err) return Fail(*r.Err);
  auto doc = decode(r.Body);
  if (!doc) return Fail(Error::Wrap("unable to decode Lumbra response", doc.error()));
  return doc;
}

}  // namespace

// Only the first entry of nodes counts, and an empty list or a null first entry falls back to the
// active list. The result is null when that list is empty too, so callers test it before sending
// anything.
NodePtr TolvarClient::chooseNode(const Nodes& nodes, const std::vector<std::string>& owners) const {
  if (!nodes.empty() && nodes.front()) return nodes.front();
  if (owners.empty()) return GetActiveNode();
  return GetActiveNode({owners});
}

Result<Stats> TolvarClient::GetStatsContext(const Context& ctx, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  return decodeAnswer(DoRequestContext(ctx, node, "GET", "/stats.json"), &decodeStats);
}

Result<Stats> TolvarClient::GetStats(const Nodes& nodes) { return GetStatsContext(Context(), nodes); }

// Sends through do_ to exactly the node given, without chooseNode. isNodeActive needs this because
// it also probes nodes that are still on the inactive list.
Result<Stats> TolvarClient::GetStatsNodeContext(const Context& ctx, const NodePtr& node) {
  auto url = resolveURL(node->GetURL(), "/stats.json");
  if (!url) return Fail(url.error());
  Attempt a = do_(ctx, node, "GET", *url, nullptr, std::nullopt, "");
  if (a.Err) return Fail(*a.Err);
  auto doc = decodeStats(a.Body);
  if (!doc) return Fail(Error::Wrap("unable to decode Lumbra response", doc.error()));
  return doc;
}

Result<Gossip> TolvarClient::GetGossipInfoContext(const Context& ctx, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  return decodeAnswer(DoRequestContext(ctx, node, "GET", "/gossip/json"), &decodeGossip);
}

Result<Gossip> TolvarClient::GetGossipInfo(const Nodes& nodes) { return GetGossipInfoContext(Context(), nodes); }

Result<NodeState> TolvarClient::GetNodeStateContext(const Context& ctx, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  return decodeAnswer(DoRequestContext(ctx, node, "GET", "/state"), &decodeNodeState);
}

Result<NodeState> TolvarClient::GetNodeState(const Nodes& nodes) { return GetNodeStateContext(Context(), nodes); }

// Hands out a copy made under the shared lock. watchPass loops over such a copy while
// ActivateNodes and DeactivateNodes change the real lists.
Nodes TolvarClient::ListActiveNodes() const {
  std::shared_lock lock(mu_);
  return activeNodes_;
}

Nodes TolvarClient::ListInactiveNodes() const {
  std::shared_lock lock(mu_);
  return inactiveNodes_;
}

// Nodes enter on the inactive list, so GetActiveNode does not pick them until ActivateNodes moves
// them. Nulls are skipped, and a key repeated within one call is added once because holds() looks
// again for each entry.
void TolvarClient::AddNodes(const Nodes& nodes) {
  std::unique_lock lock(mu_);
  for (const auto& n : nodes) {
    if (n && !holds(inactiveNodes_, n->Key())) inactiveNodes_.push_back(n);
  }
}

// Removal and insertion share one exclusive lock, so a reader never finds the node missing from
// both lists halfway through the move.
void TolvarClient::ActivateNodes(const Nodes& nodes) {
  std::unique_lock lock(mu_);
  removeKeys(inactiveNodes_, nodes);
  for (const auto& n : nodes) {
    if (n && !holds(activeNodes_, n->Key())) activeNodes_.push_back(n);
  }
}

void TolvarClient::DeactivateNodes(const Nodes& nodes) {
  std::unique_lock lock(mu_);
  removeKeys(activeNodes_, nodes);
  for (const auto& n : nodes) {
    if (n && !holds(inactiveNodes_, n->Key())) inactiveNodes_.push_back(n);
  }
}

NodePtr TolvarClient::GetActiveNode(std::initializer_list<std::vector<std::string>> ids) const {
  return GetActiveNode(std::vector<std::vector<std::string>>(ids));
}

// The ids are tried in order, outer list first and then inner, and the first one that an active
// node bears wins. When none matches, the clock picks the node: with 3 active nodes and a time of
// 1000000007 ns the remainder is 2, so the third is returned. The early return for an empty list
// also keeps the modulus from dividing by zero.
NodePtr TolvarClient::GetActiveNode(const std::vector<std::vector<std::string>>& ids) const {
  const std::int64_t nanos = now();
  std::shared_lock lock(mu_);
  if (activeNodes_.empty()) return nullptr;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      for (const auto& n : activeNodes_) {
        if (n->Identifier() == id) return n;
      }
    }
  }
  const auto count = static_cast<std::uint64_t>(activeNodes_.size());
  return activeNodes_[static_cast<std::uint64_t>(nanos) % count];
}

bool TolvarClient::isNodeActive(const Context& ctx, const NodePtr& node) {
  const URL url = node->GetURL();
  if (deniedHost(url)) {
    LogWarnf("deny host from active node check: {}", url.Host);
    return false;
  }
  // The identity is needed below to find the node's own gossip entry. Once it and the version are
  // known, later checks skip this request.
  if (node->Identifier().empty() || node->SemVer().empty()) {
    auto stats = GetStatsNodeContext(ctx, node);
    if (!stats) {
      LogWarnf("unable to get the state of the node: {}", stats.error().Text());
      return false;
    }
    node->setIdentity(stats->Identity(), stats->SemVer());
    LogDebugf("retrieved state of node: {} -> {}", url.Host, node->Identifier());
  }
  // The gossip may come from any active node: each one knows the whole cluster's ages.
  auto gossip = GetGossipInfoContext(Context(), {node});
  if (!gossip) {
    LogWarnf("unable to get the gossip info of the node: {}", gossip.error().Text());
    return false;
  }
  const std::string identity = node->Identifier();
  // Starting above the limit makes a node with no gossip entry fail. An age of 10 still passes,
  // while 10.5 does not.
  double age = 100;
  for (const auto& entry : *gossip) {
    if (entry.ID == identity) {
      age = entry.Age;
      break;
    }
  }
  if (age <= 10) return true;
  LogWarnf("tolvar node {} gossip age {} is above 10", url.Host, age);
  return false;
}

void TolvarClient::WatchAndUpdate(const Context& ctx) {
  std::chrono::nanoseconds interval;
  {
    std::shared_lock lock(mu_);
    interval = watchInterval_;
  }
  if (interval <= std::chrono::nanoseconds::zero()) return;
  std::jthread([self = shared_from_this(), ctx, interval] {
    while (ctx.Sleep(interval)) self->watchPass(ctx);
  }).detach();
}

// No lock is held during the probes, since ActivateNodes and DeactivateNodes take mu_ exclusively.
// The active list is copied after the first loop, so a node promoted there is probed a second time
// in the same pass.
void TolvarClient::watchPass(const Context& ctx) {
  std::chrono::nanoseconds timeout;
  {
    std::shared_lock lock(mu_);
    timeout = timeout_;
  }
  LogDebugf("updating active tolvar nodes");
  watchTopology(ctx);
  for (const auto& node : ListInactiveNodes()) {
    auto [probeCtx, cancel] = ctx.WithTimeout(timeout);
    if (isNodeActive(probeCtx, node)) {
      LogDebugf("moving tolvar node to active list: {}", node->GetURL().Host);
      ActivateNodes({node});
    }
    cancel();
  }
  for (const auto& node : ListActiveNodes()) {
    auto [probeCtx, cancel] = ctx.WithTimeout(timeout);
    if (!isNodeActive(probeCtx, node)) {
      LogWarnf("moving tolvar node to inactive list: {}", node->GetURL().Host);
      DeactivateNodes({node});
    }
    cancel();
  }
}

}  // namespace tolvarkit
