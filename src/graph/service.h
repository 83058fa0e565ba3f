// The graph service: lists, reads, saves and deletes an account's graphs. A save merges the
// request into the stored graph, because the definition document is rebuilt whole from the record
// on every save; fields the request leaves out must keep their stored values.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "errors/errors.h"
#include "graph/db/graph_db.h"
#include "graph/graph.h"
#include "logger/logger.h"
#include "metric/cluster.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::graph {

// What the document reader and writer need of the check service.
class CheckService {
 public:
  virtual ~CheckService() = default;
  virtual errors::Result<check::Check> GetCheckByID(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<check::Check> GetCheckByUUID(const request::Context& ctx, std::string_view uuid) = 0;
  virtual errors::Result<std::int32_t> GetCheckID(const request::Context& ctx, std::string_view uuid) = 0;
};

// What the document writer needs of the metric service: whether a cluster of the account exists.
class MetricService {
 public:
  virtual ~MetricService() = default;
  virtual errors::Result<metric::MetricCluster> GetMetricClusterByID(const request::Context& ctx, std::int32_t id,
                                                                     std::string_view extra) = 0;
};

// The record of a stored row, its definition document read; an absent check service fails only
// a document that names a check by UUID.
errors::Result<Graph> graphFromDB(const request::Context& ctx, const db::Graph& row, CheckService* checks);
// The row to store for a record, its definition document rebuilt.
errors::Result<db::Graph> graphToDB(const request::Context& ctx, Graph& g, CheckService* checks,
                                    MetricService* metrics);

struct Graphs {
  std::vector<Graph> List{};
  bool More = false;
};

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<db::GraphDB> db, std::shared_ptr<logger::Logger> log, std::shared_ptr<CheckService> checks,
          std::shared_ptr<MetricService> metrics);

  errors::Result<Graphs> GetGraphs(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<Graph> GetGraphByID(const request::Context& ctx, std::string_view id);
  errors::Result<Graph> SaveGraph(const request::Context& ctx, Graph g);
  errors::Result<std::int64_t> DeleteGraph(const request::Context& ctx, std::string_view id);

 private:
  // The stored graph merged into g, and g converted for the store under the id.
  errors::Result<db::Graph> mergeAndConvert(const request::Context& ctx, Graph& g, const db::Graph& stored,
                                            const std::string& id);

  std::shared_ptr<db::GraphDB> db_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<CheckService> checks_;
  std::shared_ptr<MetricService> metrics_;
};

// None without an SQL handle; an absent logger becomes the null logger; either view may be absent.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<CheckService> checks, std::shared_ptr<MetricService> metrics);

}  // namespace dravik::graph
