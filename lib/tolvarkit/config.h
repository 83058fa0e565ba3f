// The configuration of a client of one database cluster, and the logger it reports through.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "request/context.h"

namespace tolvarkit {

struct Config {
  std::chrono::nanoseconds DialTimeout{0};    // 0: 500 ms
  std::chrono::nanoseconds Timeout{0};        // 0: 10 s
  std::chrono::nanoseconds WatchInterval{0};  // 0 or less: no watcher
  std::int64_t Retries = 0;                   // further passes; negative counts as 0
  std::int64_t ConnectRetries = 0;            // further nodes per pass; negative: every node once
  std::vector<std::string> Servers;
  std::vector<std::string> DenyHosts;
  // Where a caller's context carries the trace id of a request; none: a time stamp labels it.
  const dravik::request::Key<std::string>* CtxKeyTraceID = nullptr;
};

// The JSON form: durations as nanosecond integers, every zero or empty member left out, the
// trace-id key never written.
nlohmann::ordered_json ConfigToJSON(const Config& config);

// Receives finished log lines; the library formats its own fixed texts.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view line) = 0;
  virtual void Errorf(std::string_view line) = 0;
  virtual void Infof(std::string_view line) = 0;
  virtual void Warnf(std::string_view line) = 0;
};

}  // namespace tolvarkit
