// The three documents a node answers about itself: its statistics, its view of the cluster's
// gossip, and its state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tolvarkit/error.h"

namespace tolvarkit {

// The statistics document (GET /stats.json), of which the client reads four texts.
class Stats {
 public:
  Stats() = default;
  explicit Stats(std::shared_ptr<const nlohmann::ordered_json> doc) : doc_(std::move(doc)) {}
  std::string Identity() const;
  std::string SemVer() const;
  std::string CurrentTopology() const;
  std::string NextTopology() const;

 private:
  std::shared_ptr<const nlohmann::ordered_json> doc_;
};

using GossipLatency = std::map<std::string, std::string>;

struct GossipDetail {
  std::string ID;
  double Time = 0;
  double Age = 0;
  std::string CurrentTopo;
  std::string NextTopo;
  std::string TopoState;
  GossipLatency Latency;
};

using Gossip = std::vector<GossipDetail>;

struct FileSystemDetails {
  std::uint64_t ID = 0;
  double TotalMb = 0;
  double AvailMb = 0;
};

struct RollupDetails {
  FileSystemDetails FS;
  std::uint64_t PutCalls = 0;
  std::uint64_t PutElapsedUs = 0;
  std::uint64_t GetCalls = 0;
  std::uint64_t GetProxyCalls = 0;
  std::uint64_t GetCount = 0;
  std::uint64_t GetElapsedUs = 0;
  std::uint64_t ExtendCalls = 0;
};

struct Rollup {
  std::vector<std::uint64_t> Rollups;
  RollupDetails Aggregate;
  std::map<std::string, RollupDetails> RollupEntries;
};

struct Features {
  bool TextStore = false;
  bool HistogramStore = false;
  bool NNTSecondOrder = false;
  bool HistogramDynamicRollups = false;
  bool NNTStore = false;
  bool FeatureFlags = false;
};

struct NodeState {
  std::string Identity;
  std::string Current;
  std::string Next;
  Rollup NNT;
  std::optional<Rollup> NNTBS;
  Rollup Text;
  Rollup Histogram;
  std::uint64_t BaseRollup = 0;
  std::vector<std::uint64_t> Rollups;
  std::uint64_t NNTCacheSize = 0;
  double UTime = 0;
  double STime = 0;
  std::uint64_t MaxRSS = 0, MinFlt = 0, MajFlt = 0, NSwap = 0, InBlock = 0, OuBlock = 0, MsgSnd = 0, MsgRcv = 0,
                NSignals = 0, NVCSw = 0, NIVCSw = 0;
  double MaxPeerLag = 0;
  double AvgPeerLag = 0;
  Features Feature;
  std::string Version;
  std::string Application;
};

// Each reads the first JSON value of the body; the error is the reader's or the shape's own.
Result<Stats> decodeStats(std::string_view body);
Result<Gossip> decodeGossip(std::string_view body);
Result<NodeState> decodeNodeState(std::string_view body);

}  // namespace tolvarkit
