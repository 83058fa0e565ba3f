// The time-series gateway as the rest of the system sees it: the one object through which requests
// reach the time-series database cluster of their account. Packages that need only part of it
// declare their own narrow view; the server holds all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "lumbra/cluster.h"
#include "request/context.h"
#include "tolvarkit/error.h"
#include "tolvarkit/http.h"
#include "tolvarkit/url.h"

namespace dravik::lumbra {

// Called with every request the library sends, just before it goes; an error stops that attempt.
using RequestFunc = std::function<std::optional<tolvarkit::Error>(tolvarkit::HTTPRequest&)>;

// One database node as callers see it.
class TolvarNode {
 public:
  virtual ~TolvarNode() = default;
  virtual std::string GetCurrentTopology() const = 0;
  virtual tolvarkit::URL GetURL() const = 0;
};
using TolvarNodes = std::vector<std::shared_ptr<TolvarNode>>;

class Lumbra {
 public:
  virtual ~Lumbra() = default;

  // Stops the node watchers; the clients stay usable.
  virtual void Close() = 0;
  virtual void DeactivateNodes(const request::Context& ctx, const TolvarNodes& nodes) = 0;
  virtual errors::Result<Cluster> GetLumbraCluster(const request::Context& ctx, std::int32_t clusterID) = 0;
  virtual errors::Result<std::int32_t> GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) = 0;
  // The active nodes of the cluster of the context's account; empty when it cannot be had.
  virtual TolvarNodes ListActiveNodes(const request::Context& ctx) = 0;
  virtual void SetRequestFunc(RequestFunc hook) = 0;
  virtual void SetWatchInterval(std::chrono::nanoseconds interval) = 0;
};

}  // namespace dravik::lumbra
