// The XML documents the broker agents (Tavo) and their aggregators (Brimcast) answer with, and the
// two small documents written to aggregators. An agent's check document is open-ended, so it is
// kept as a generic element tree with typed getters.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace dravik::vantrel {

// An element or attribute name: the namespace its prefix resolves to (empty when none) and the
// local name. Namespace declarations are attributes of the namespace "xmlns".
struct QName {
  std::string Space{};
  std::string Local{};
};

struct XMLAttr {
  QName Name{};
  std::string Value{};
};

struct Metric {
  std::string Name{};
  std::string Type{};  // the agent's type code, such as "n" or "s"
  std::string Value{};
};

// One element kept whole: its attributes in document order, its own character data concatenated
// (blanks between children included) and its child elements. Comments and processing
// instructions are dropped.
struct XMLNode {
  QName XMLName{};
  std::vector<XMLAttr> Attrs{};
  std::string Content{};
  std::vector<XMLNode> Nodes{};

  // Each reads the first direct child of the local name (namespaces not compared) and gives its
  // empty value when there is none or its text is malformed: "", 0, false, the Unix epoch, zero.
  std::string GetString(std::string_view name) const;
  std::int64_t GetInt64(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  // Seconds since the epoch, optionally "." and milliseconds (the last three digits of "000" and
  // the fraction).
  std::chrono::system_clock::time_point GetTime(std::string_view name) const;
  std::chrono::nanoseconds GetDuration(std::string_view name) const;

  const XMLNode* Child(std::string_view localName) const;
};

struct CheckAttrib : XMLNode {
  std::string UUID() const { return GetString("uuid"); }
  std::int64_t Seq() const { return GetInt64("seq"); }
  std::string Name() const { return GetString("name"); }
  std::string Target() const { return GetString("target"); }
  std::int64_t Period() const { return GetInt64("period"); }
  std::int64_t Timeout() const { return GetInt64("timeout"); }
  std::string Filterset() const { return GetString("filterset"); }
};

struct CheckConfig : XMLNode {
  std::string Type{};  // not part of the XML form

  std::string Port() const { return GetString("port"); }
  // The text of the first "value" child whose "name" attribute is exactly "secret_key".
  std::string ReverseSecretKey() const;
};

struct CheckState : XMLNode {
  bool Running() const { return GetBool("running"); }
  bool Killed() const { return GetBool("killed"); }
  bool Configured() const { return GetBool("configured"); }
  bool Disabled() const { return GetBool("disabled"); }
  std::string TargetIP() const { return GetString("target_ip"); }
  std::chrono::system_clock::time_point LastRun() const { return GetTime("last_run"); }
  std::chrono::nanoseconds Runtime() const { return GetDuration("runtime"); }
  std::string Availability() const { return GetString("availability"); }
  std::string State() const { return GetString("state"); }
  std::string Status() const { return GetString("status"); }
  // The metrics of the first "metrics" child whose "type" is the type given ("current",
  // "previous", "inprogress").
  std::vector<Metric> Metrics(std::string_view type) const;
};

// An agent's check document. A part the document lacks reads as an empty element, so its getters
// give their empty values.
struct Check {
  QName XMLName{};
  CheckAttrib Attrib{};
  CheckConfig Config{};
  CheckState State{};
  std::string CheckXML{};  // the raw answer the record was read from
};

struct Filterset {
  QName XMLName{};
  std::int64_t Seq = 0;
  std::string Name{};
  bool Cull = false;
  std::vector<XMLNode> Rules{};
  std::string SeqEl{};
};

struct Tavo {
  std::string CN, LastConnect, State, Local, Remote, Type, RemoteCN, Checkpoint, SessionEvents, SessionBytes,
      SessionDuration, LastEvent, LastEventAge;
};
using Tavos = std::vector<Tavo>;

// One reverse connection an aggregator holds; an agent's has the ID "tavo/" and its CN.
struct Reverse {
  std::string ID{}, FD{}, Uptime{}, InBytes{}, InFrames{}, OutBytes{}, OutFrames{}, ProxyIPv4{}, ProxyIPv6{};
};
using Reverses = std::vector<Reverse>;

struct SwimlaneHost {
  std::string Host{};
  std::int32_t ClusterID = 0;  // left out when 0
};
struct SwimlaneAccountMap {
  std::int32_t AccountID = 0;
  std::int32_t ClusterID = 0;  // left out when 0
};
struct SwimlaneConfig {
  QName XMLName{};
  std::vector<SwimlaneHost> Hosts{};
  std::vector<SwimlaneAccountMap> AccountMap{};
};

struct TolvarCluster {
  std::vector<SwimlaneHost> Hosts{};
};
struct TolvarClusterMap {
  std::vector<SwimlaneAccountMap> AccountMap{};
};

// Readers. Documents are read strictly, any declared encoding taken as raw bytes; a wrong root
// element, malformed XML or a malformed number or flag attribute fails with the reader's error
// ("InvalidValue").
errors::Result<XMLNode> ReadXMLNode(std::string_view xml);
errors::Result<Check> ReadCheck(std::string_view xml);
errors::Result<Filterset> ReadFilterset(std::string_view xml);
errors::Result<Tavos> ReadTavos(std::string_view xml);
errors::Result<Reverses> ReadReverses(std::string_view xml);
errors::Result<SwimlaneConfig> ReadSwimlaneConfig(std::string_view xml);

// Writers: an end tag for every element, nothing between elements. Fail ("InvalidValue") only on a
// name or text that XML cannot carry.
errors::Result<std::string> WriteXMLNode(const XMLNode& node);
errors::Result<std::string> WriteTolvarCluster(const TolvarCluster& doc);
errors::Result<std::string> WriteTolvarClusterMap(const TolvarClusterMap& doc);

}  // namespace dravik::vantrel
