/*
 * Turns the JSON bodies a node sends about itself into Stats, Gossip and NodeState records. Each
 * decoder takes the first JSON value through readFirst, accepts null as an empty record, checks
 * the outer shape and then lets small typed readers write straight into the record. Those readers
 * return a Status, and their callers chain them so that the first failure stops the reading and
 * becomes the result. Stats differs: it keeps the parsed document and looks its texts up on
 * demand, so a wrongly typed member there reads as empty instead of failing.
 */
#include "tolvarkit/documents.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "toolkit/parse_number.h"

namespace tolvarkit {
namespace {

using Value = nlohmann::ordered_json;

Error decodeFailure(std::string_view detail) { return Error("failed to decode JSON: " + std::string(detail)); }

Error typeFailure(std::string_view key, std::string_view want) {
  return decodeFailure("cannot unmarshal " + std::string(key) + " into a value of type " + std::string(want));
}

// "_value" of the object found by following the keys, when it is a text.
std::string valueAt(const Value* doc, std::initializer_list<std::string_view> path) {
  // A default-made Stats, which decodeStats also returns for a null body, holds no document.
  if (!doc) return {};
  const Value* v = doc;
  for (std::string_view key : path) {
    if (!v->is_object()) return {};
    auto it = v->find(key);
    if (it == v->end()) return {};
    v = &*it;
  }
  // The last key must lead to an object too: {"topology", "current"} reads
  // topology.current._value, and a bare text at "current" gives an empty result.
  if (!v->is_object()) return {};
  auto it = v->find("_value");
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<Value> readFirst(std::string_view body) {
  auto parsed = dravik::json::Read(body);
  if (!parsed) return Fail(decodeFailure(parsed.error().message));
  return std::move(*parsed);
}

// Typed members; a missing member or null leaves the target alone.
Status text(const Value& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(typeFailure(key, "string"));
  out = it->get<std::string>();
  return {};
}

Status number(const Value& obj, std::string_view key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(typeFailure(key, "float64"));
  out = it->get<double>();
  return {};
}

Status unsignedNumber(const Value& obj, std::string_view key, std::uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // nlohmann stores signed and unsigned integers as different kinds, so both are tried. A value of
  // 5 passes either way, while -1 and 5.0 (a float) fall through to the error.
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return {};
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return {};
  }
  return Fail(typeFailure(key, "uint64"));
}

// A number written as a JSON text ("12.5"); a bare number or a text that is no number fails.
Status quotedNumber(const Value& obj, std::string_view key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(decodeFailure("invalid use of ,string struct tag, trying to unmarshal unquoted value into " + std::string(key)));
  // The target is written only after the whole parse succeeds, so a bad text leaves its old value.
  auto parsed = dravik::toolkit::ParseFloat(it->get<std::string>());
  if (!parsed) return Fail(decodeFailure("invalid use of ,string struct tag, trying to unmarshal \"" + it->get<std::string>() + "\" into " + std::string(key)));
  out = *parsed;
  return {};
}

Result<GossipDetail> gossipDetail(const Value& v) {
  GossipDetail d;
  // A null entry still counts as an entry, with empty texts and zero times.
  if (v.is_null()) return d;
  if (!v.is_object()) return Fail(typeFailure("gossip entry", "GossipDetail"));
  Status s = text(v, "id", d.ID);
  // Each step runs only while the status is good, so the error reported is that of the first bad
  // member in this order.
  if (s) s = quotedNumber(v, "gossip_time", d.Time);
  if (s) s = quotedNumber(v, "gossip_age", d.Age);
  if (s) s = text(v, "topo_current", d.CurrentTopo);
  if (s) s = text(v, "topo_next", d.NextTopo);
  if (s) s = text(v, "topo_state", d.TopoState);
  if (!s) return Fail(s.error());
  if (auto it = v.find("latency"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeFailure("latency", "GossipLatency"));
    for (const auto& [k, lv] : it->items()) {
      if (!lv.is_string() && !lv.is_null()) return Fail(typeFailure("latency", "string"));
      // A null latency is kept under its key as an empty text, so the key is not lost.
      d.Latency[k] = lv.is_string() ? lv.get<std::string>() : std::string();
    }
  }
  return d;
}

// Fills the record in place. Null leaves it at its defaults, and on failure the members read
// before the bad one stay set, so callers must drop the record on error.
Status rollupDetails(const Value& v, RollupDetails& d) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(typeFailure("rollup details", "RollupDetails"));
  if (auto it = v.find("fs"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeFailure("fs", "FileSystemDetails"));
    Status s = unsignedNumber(*it, "id", d.FS.ID);
    if (s) s = number(*it, "totalMb", d.FS.TotalMb);
    if (s) s = number(*it, "availMb", d.FS.AvailMb);
    if (!s) return s;
  }
  // The dots are part of flat member names, not paths: "put.calls" is a single key beside "fs".
  Status s = unsignedNumber(v, "put.calls", d.PutCalls);
  if (s) s = unsignedNumber(v, "put.elapsed_us", d.PutElapsedUs);
  if (s) s = unsignedNumber(v, "get.calls", d.GetCalls);
  if (s) s = unsignedNumber(v, "get.proxy_calls", d.GetProxyCalls);
  if (s) s = unsignedNumber(v, "get.count", d.GetCount);
  if (s) s = unsignedNumber(v, "get.elapsed_us", d.GetElapsedUs);
  if (s) s = unsignedNumber(v, "extend.calls", d.ExtendCalls);
  return s;
}

// Walks the members instead of looking them up, because the names of the per-rollup entries are
// not known beforehand. Members matching none of the three cases are ignored.
Status rollup(const Value& v, Rollup& r) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(typeFailure("rollup", "Rollup"));
  for (const auto& [key, member] : v.items()) {
    if (key == "rollups") {
      // This list is read leniently: a value that is no array, or an element that is no number, is
      // passed over without an error. The top-level "rollups" in decodeNodeState is strict
      // instead.
      if (!member.is_array()) continue;
      for (const auto& e : member) {
        if (e.is_number()) r.Rollups.push_back(static_cast<std::uint64_t>(e.get<double>()));
      }
    } else if (key == "aggregate") {
      if (auto s = rollupDetails(member, r.Aggregate); !s) return s;
    } else if (key.starts_with("rollup_")) {
      // Made afresh for each entry so that counters of one cannot carry over into the next. The
      // map key is the full member name, prefix included, and a null member still gives an entry,
      // all zeros.
      RollupDetails d;
      if (auto s = rollupDetails(member, d); !s) return s;
      r.RollupEntries[key] = d;
    }
  }
  return {};
}

}  // namespace

std::string Stats::Identity() const { return valueAt(doc_.get(), {"identity"}); }
std::string Stats::SemVer() const { return valueAt(doc_.get(), {"semver"}); }
std::string Stats::CurrentTopology() const { return valueAt(doc_.get(), {"topology", "current"}); }
std::string Stats::NextTopology() const { return valueAt(doc_.get(), {"topology", "next"}); }

Result<Stats> decodeStats(std::string_view body) {
  auto doc = readFirst(body);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return Stats();
  if (!doc->is_object()) return Fail(typeFailure("value", "Stats"));
  // The document is shared and const, so copies of a Stats read the same one without parsing
  // again.
  return Stats(std::make_shared<const Value>(std::move(*doc)));
}

Result<Gossip> decodeGossip(std::string_view body) {
  auto doc = readFirst(body);
  if (!doc) return Fail(doc.error());
  Gossip out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail(typeFailure("value", "Gossip"));
  for (const auto& entry : *doc) {
    auto d = gossipDetail(entry);
    // One bad entry fails the whole answer; the entries gathered so far are dropped.
    if (!d) return Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<NodeState> decodeNodeState(std::string_view body) {
  auto doc = readFirst(body);
  if (!doc) return Fail(doc.error());
  NodeState st;
  if (doc->is_null()) return st;
  if (!doc->is_object()) return Fail(typeFailure("value", "NodeState"));
  const Value& v = *doc;
  Status s = text(v, "identity", st.Identity);
  if (s) s = text(v, "current", st.Current);
  if (s) s = text(v, "next", st.Next);
  // The document is const, and a const operator[] on a missing key is undefined in nlohmann, so
  // contains must come first.
  if (s && v.contains("nnt")) s = rollup(v["nnt"], st.NNT);
  if (s && v.contains("nntbs") && !v["nntbs"].is_null()) {
    // Must come before the dereference below. It is done only for a present, non-null member, so
    // an unset NNTBS means the node gave none, while "{}" gives a set but empty Rollup.
    st.NNTBS.emplace();
    s = rollup(v["nntbs"], *st.NNTBS);
  }
  if (s && v.contains("text")) s = rollup(v["text"], st.Text);
  if (s && v.contains("histogram")) s = rollup(v["histogram"], st.Histogram);
  if (s) s = unsignedNumber(v, "base_rollup", st.BaseRollup);
  if (s) {
    if (auto it = v.find("rollups"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(typeFailure("rollups", "[]uint64"));
      for (const auto& e : *it) {
        // Same rule as unsignedNumber: whole and not negative. A null element fails here, though a
        // null list is accepted.
        if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<std::int64_t>() >= 0)) {
          return Fail(typeFailure("rollups", "uint64"));
        }
        st.Rollups.push_back(e.get<std::uint64_t>());
      }
    }
  }
  if (s) s = unsignedNumber(v, "nnt_cache_size", st.NNTCacheSize);
  if (s) s = number(v, "rusage.utime", st.UTime);
  if (s) s = number(v, "rusage.stime", st.STime);
  // Pairs each key with the address of its field in st, so the loop can treat them alike. A new
  // counter needs a line here and a 64-bit unsigned field to point to.
  const std::pair<const char*, std::uint64_t*> counters[] = {
      {"rusage.maxrss", &st.MaxRSS},     {"rusage.minflt", &st.MinFlt},   {"rusage.majflt", &st.MajFlt},
      {"rusage.nswap", &st.NSwap},       {"rusage.inblock", &st.InBlock}, {"rusage.oublock", &st.OuBlock},
      {"rusage.msgsnd", &st.MsgSnd},     {"rusage.msgrcv", &st.MsgRcv},   {"rusage.nsignals", &st.NSignals},
      {"rusage.nvcsw", &st.NVCSw},       {"rusage.nivcsw", &st.NIVCSw}};
  for (const auto& [key, target] : counters) {
    // Once a step has failed the remaining counters are skipped, which keeps the first error.
    if (s) s = unsignedNumber(v, key, *target);
  }
  if (s) s = number(v, "max_peer_lag", st.MaxPeerLag);
  if (s) s = number(v, "avg_peer_lag", st.AvgPeerLag);
  if (s) {
    if (auto it = v.find("features"); it != v.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(typeFailure("features", "Features"));
      // Flags arrive as texts, and only "1" sets one: "0" or "true" gives false. An absent flag
      // keeps its default of false.
      const std::pair<const char*, bool*> flags[] = {
          {"text:store", &st.Feature.TextStore},
          {"histogram:store", &st.Feature.HistogramStore},
          {"nnt:second_order", &st.Feature.NNTSecondOrder},
          {"histogram:dynamic_rollups", &st.Feature.HistogramDynamicRollups},
          {"nnt:store", &st.Feature.NNTStore},
          {"features", &st.Feature.FeatureFlags}};
      for (const auto& [key, flag] : flags) {
        auto f = it->find(key);
        if (f == it->end()) continue;
        // Unlike the members read by text, a null flag is an error.
        if (!f->is_string()) return Fail(typeFailure(key, "string"));
        *flag = f->get<std::string>() == "1";
      }
    }
  }
  if (s) s = text(v, "version", st.Version);
  if (s) s = text(v, "application", st.Application);
  // Failures from the chained readers leave here; the shape checks inside the blocks above return
  // on their own.
  if (!s) return Fail(s.error());
  return st;
}

}  // namespace tolvarkit
