// The store of an account's saved graphs: one row per graph, its definition document kept as
// opaque text. A save inserts or updates, and a create whose title another graph of the account
// holds updates that graph.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/field.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {
struct Query;
}

namespace dravik::graph::db {

struct Graph {
  std::optional<std::int32_t> AccountID{};     // "account_id"
  std::optional<std::string> JSON{};           // "json": the definition document
  std::optional<bool> Saved{};                 // "saved"
  std::optional<std::string> Title{};          // "title", unique within the account
  std::optional<std::int64_t> LastUpdate{};    // "last_update", Unix seconds
  std::optional<std::string> Description{};    // "description"
  std::optional<std::string> Notes{};          // "notes"
  std::optional<std::string> Type{};           // "type"
  std::string GraphID{};                       // "graphid"
  std::optional<std::vector<std::string>> Tags{};  // "graph_tags"

  // The first rule that fails ("graph"): the id a UUID, a positive account, the document an
  // object or null, and the lengths of title, description and notes.
  errors::Status Validate() const;
};

struct GraphList {
  std::vector<Graph> Graphs{};
  bool More = false;
};

std::span<const sqldb::Field> graphsSearchFields();

class GraphDB {
 public:
  // Use NewGraphDB.
  explicit GraphDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}
  virtual ~GraphDB() = default;

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx, const sqldb::TxOptions& options) {
    return sql_->BeginTx(ctx, options);
  }
  virtual errors::Result<GraphList> GetGraphs(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const sqldb::QueryRequest& req);
  // Holds the account's graph row until tx ends; gives whether there is one (never for an id that is
  // no UUID).
  virtual errors::Result<bool> LockGraph(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id);
  virtual errors::Result<Graph> GetGraphByID(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id);
  virtual errors::Result<Graph> GetGraphByTitle(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& title);
  virtual errors::Result<Graph> SaveGraph(const request::Context& ctx, sqldb::SQLTX* tx, const std::optional<Graph>& v);
  virtual errors::Result<std::int64_t> DeleteGraph(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id);

 private:
  errors::Result<Graph> update(const request::Context& ctx, sqldb::SQLTX* tx, const Graph& v, const Graph& stored,
                               std::int32_t account, bool titleClash);
  errors::Result<Graph> finish(const request::Context& ctx, sqldb::SQLTX* tx, sqldb::Query& q, const Graph& v,
                               std::int32_t account, bool insert);

  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<GraphDB> NewGraphDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::graph::db
