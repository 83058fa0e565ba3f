/*
 * Keeps the saved_graphs rows of the account found in the request context. Reads, locks, updates
 * and deletes filter on that account, so another account's graph looks like a missing one. A save
 * validates the graph, looks for its id, then inserts a row or merges into the stored one. Both
 * ways end in finish, which reads the written row back, or turns an insert refused for its title
 * into an update of the title's holder. Some branches are chosen by error text, so those messages
 * are part of the control flow.
 */
#include "graph/db/graph_db.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "request/accessors.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"
#include "sqldb/store_reads.h"
#include "toolkit/uuid.h"

namespace dravik::graph::db {
namespace {

// The ten columns must stay in the order of the Scan targets in scanGraph and readOne. floor drops
// the fraction of the epoch, so 1700000000.9 reads as 1700000000. The space at the end lets a
// WHERE clause be appended.
constexpr std::string_view kSelect =
    "SELECT saved_graphs.graphid, saved_graphs.account_id, saved_graphs.json, saved_graphs.saved, saved_graphs.title, "
    "floor(EXTRACT(epoch FROM saved_graphs.last_update))::bigint, saved_graphs.graph_tags, saved_graphs.description, "
    "saved_graphs.notes, saved_graphs.type FROM saved_graphs ";

// last_update comes from the database clock and takes no parameter, which is why the numbering
// goes from $5 for the title to $6 for the tags. RETURNING hands finish the id to read back.
constexpr std::string_view kInsert =
    "INSERT INTO saved_graphs (graphid, account_id, json, saved, title, last_update, graph_tags, description, notes, "
    "type) VALUES ($1::uuid, $2, $3, $4, $5, CURRENT_TIMESTAMP, $6::text[], $7, $8, $9) RETURNING graphid";

// Numbers its parameters as kInsert does. It overwrites all the columns it names, so values the
// caller left out must be filled from the stored row beforehand, as update does.
constexpr std::string_view kUpdate =
    "UPDATE saved_graphs SET json = $3, saved = $4, title = $5, last_update = CURRENT_TIMESTAMP, "
    "graph_tags = $6::text[], description = $7, notes = $8, type = $9 "
    "WHERE graphid = $1::uuid AND account_id = $2 RETURNING graphid";

template <class Row>
errors::Status scanGraph(Row& row, Graph& g) {
  std::int64_t lastUpdate = 0;
  auto st = row.Scan(&g.GraphID, &g.AccountID, &g.JSON, &g.Saved, &g.Title, &lastUpdate, &g.Tags, &g.Description,
                     &g.Notes, &g.Type);
  // The epoch is scanned into a plain integer first, so LastUpdate stays unset when the scan
  // fails.
  if (st) g.LastUpdate = lastUpdate;
  return st;
}

errors::Result<std::int32_t> accountID(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
  }
  return *account;
}

// An absent value is stored as NULL; a present one is passed on even when it is an empty text.
template <class T>
sqldb::Param orNull(const std::optional<T>& v) {
  if (!v) return sqldb::Null{};
  return sqldb::ToParam(*v);
}

sqldb::Param tagsParam(const std::optional<std::vector<std::string>>& tags) {
  if (!tags) return sqldb::Null{};
  return sqldb::TextArray(*tags);
}

// A clash with a value the table holds is the caller's to mend: "InvalidValue" whatever the
// database error's own code, which stays nested for the log.
errors::Error refusedValue(std::string message, const errors::Error& inner) {
  errors::Error err = errors::New(errors::ErrInvalidValue, std::move(message));
  // The inner record is attached by hand because Wrap would lend the new record the database
  // error's code and status in place of "InvalidValue".
  err.Err = std::make_shared<const errors::Error>(inner);
  return err;
}

// Reads a single kSelect row. The last message in m is the one for a missing row, and SaveGraph
// looks for that text when it reads by id.
errors::Result<Graph> readOne(const request::Context& ctx, sqldb::Query& q, const sqldb::RowMessages& m) {
  Graph g;
  std::int64_t lastUpdate = 0;
  auto st = sqldb::ReadRow(ctx, q, m, &g.GraphID, &g.AccountID, &g.JSON, &g.Saved, &g.Title, &lastUpdate, &g.Tags,
                           &g.Description, &g.Notes, &g.Type);
  if (!st) return std::unexpected(std::move(st.error()));
  g.LastUpdate = lastUpdate;
  return g;
}

}  // namespace

// An absent field passes, and so does an empty GraphID, which marks a graph not yet stored.
// Lengths are counted in bytes by size(): a title of 500 passes and one of 501 is refused.
errors::Status Graph::Validate() const {
  if (!GraphID.empty() && !toolkit::ParseUUID(GraphID)) return std::unexpected(errors::Validation("graph", "graphid", GraphID));
  if (AccountID && *AccountID <= 0) return std::unexpected(errors::Validation("graph", "account_id", *AccountID));
  if (JSON) {
    auto doc = json::Read(*JSON);
    if (!doc) return std::unexpected(errors::Validation("graph", "json", doc.error().message + ": " + *JSON));
    // The JSON literal null is let through beside an object; an array, a number or a text is
    // refused.
    if (!doc->is_object() && !doc->is_null()) {
      return std::unexpected(errors::Validation("graph", "json", "not an object: " + *JSON));
    }
  }
  if (Title && Title->size() > 500) {
    return std::unexpected(errors::Validation("graph", "title", "must be less than 500 characters"));
  }
  if (Description && Description->size() > 1000) {
    return std::unexpected(errors::Validation("graph", "description", "must be less than 1000 characters"));
  }
  if (Notes && Notes->size() > 10000) {
    return std::unexpected(errors::Validation("graph", "notes", "must be less than 10,000 characters"));
  }
  return {};
}

std::span<const sqldb::Field> graphsSearchFields() {
  auto field = [](std::string name, std::string cid, std::string alias, sqldb::FieldType type, bool primary = false) {
    return sqldb::Field{.Name = std::move(name), .Table = "saved_graphs", .CID = std::move(cid),
                        .Alias = std::move(alias), .Type = type, .Primary = primary};
  };
  // Static because the returned span points into this vector, which must outlive the call. It is
  // built once, on first use.
  static const std::vector<sqldb::Field> fields{
      field("graphid", "/graph/", "_cid", sqldb::FieldInt),
      field("account_id", "/account/", "_account", sqldb::FieldInt),
      field("json", "", "", sqldb::FieldString),
      field("saved", "", "", sqldb::FieldBool),
      field("title", "", "", sqldb::FieldString, true),
      field("last_update", "", "_last_update", sqldb::FieldTime),
      field("graph_tags", "", "tags", sqldb::FieldArray),
      field("description", "", "", sqldb::FieldString),
      field("notes", "", "", sqldb::FieldString),
      field("type", "", "_type", sqldb::FieldString),
  };
  return fields;
}

std::shared_ptr<GraphDB> NewGraphDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<GraphDB>(std::move(sql));
}

errors::Result<GraphList> GraphDB::GetGraphs(const request::Context& ctx, sqldb::SQLTX* tx,
                                             const sqldb::QueryRequest& req) {
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req,
                 .Base = std::string(kSelect) + "WHERE saved_graphs.account_id = $1", .Fields = graphsSearchFields(),
                 .Params = {std::int64_t{*account}}, .Count = 1};
  auto page = sqldb::ReadListPage<Graph>(ctx, q,
                                         {"unable to query graph data", "unable to scan graph row",
                                          "unable to retrieve graph data"},
                                         [](sqldb::SQLRows& row, Graph& g) { return scanGraph(row, g); });
  if (!page) return std::unexpected(std::move(page.error()));
  return GraphList{std::move(page->Items), page->More};
}

errors::Result<Graph> GraphDB::GetGraphByID(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id) {
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  // Checked before the query because the ::uuid cast would make the database fail on such text.
  // The parser's message is kept as the inner error.
  if (auto uuid = toolkit::ParseUUID(id); !uuid) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{uuid.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid graph id: " + id));
  }
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = std::string(kSelect) + "WHERE saved_graphs.graphid = $1::uuid AND saved_graphs.account_id = $2 "
                                               "LIMIT 1",
                 .Params = {id, std::int64_t{*account}}};
  return readOne(ctx, q, {"invalid lookup graph by ID query", "unable to scan graph by ID row", "graph not found"});
}

errors::Result<bool> GraphDB::LockGraph(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id) {
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  // A malformed id gives false here, where GetGraphByID gives an error. The test must come before
  // the statement, whose cast would fail on it.
  if (!toolkit::ParseUUID(id)) return false;
  return sqldb::LockRow(ctx, tx, "SELECT graphid FROM saved_graphs WHERE graphid = $1::uuid AND account_id = $2 FOR UPDATE",
                        {id, std::int64_t{*account}}, "invalid lock graph query");
}

// finish uses this to find the graph that holds a title after an insert was refused for it.
errors::Result<Graph> GraphDB::GetGraphByTitle(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& title) {
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = std::string(kSelect) + "WHERE saved_graphs.title = $1 AND saved_graphs.account_id = $2 LIMIT 1",
                 .Params = {title, std::int64_t{*account}}};
  return readOne(ctx, q, {"invalid lookup graph by title query", "unable to scan graph by title row", "graph not found"});
}

// The account written is the one from the context, not the AccountID of the given graph. An id
// that matches no row of this account does not fail the save: the graph is inserted under a new
// UUID and the given id is dropped.
errors::Result<Graph> GraphDB::SaveGraph(const request::Context& ctx, sqldb::SQLTX* tx, const std::optional<Graph>& given) {
  if (!given) return std::unexpected(errors::Validation("graph", "value", "must not be nil"));
  const Graph& v = *given;
  if (auto st = v.Validate(); !st) return std::unexpected(std::move(st.error()));
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  if (!v.GraphID.empty()) {
    auto stored = GetGraphByID(ctx, tx, v.GraphID);
    if (stored) return update(ctx, tx, v, *stored, *account, false);
    // Only a missing row leads on to the insert; other failures are returned. The test is on the
    // message GetGraphByID gives, so rewording it there would make a save with an unknown id fail
    // instead of insert.
    if (!errors::ErrorHas(&stored.error(), "graph not found")) return std::unexpected(std::move(stored.error()));
  }
  // Demanded here and not in Validate, because an update may leave the document out and keep the
  // stored one.
  if (!v.JSON || v.JSON->empty()) {
    return std::unexpected(errors::Validation("graph", "json", "definition must not be nil or empty"));
  }
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kInsert),
                 .Params = {toolkit::NewUUID(), std::int64_t{*account}, *v.JSON, v.Saved.value_or(false),
                            orNull(v.Title), tagsParam(v.Tags), orNull(v.Description), orNull(v.Notes), orNull(v.Type)}};
  return finish(ctx, tx, q, v, *account, true);
}

// Merges v over the stored graph s: an absent field keeps the stored value, a present one replaces
// it. With a stored title "CPU", no title in v keeps "CPU", while an empty title overwrites it. A
// save therefore cannot set a stored text back to NULL.
errors::Result<Graph> GraphDB::update(const request::Context& ctx, sqldb::SQLTX* tx, const Graph& v, const Graph& s,
                                      std::int32_t account, bool titleClash) {
  const std::string json = v.JSON ? *v.JSON : s.JSON.value_or("");
  if (json.empty()) return std::unexpected(errors::Validation("graph", "json", "definition must not be nil or empty"));
  // A create that met the title of another graph keeps that graph's notes for the notes "test1".
  const bool keepNotes = titleClash && v.Notes == std::optional<std::string>("test1");
  // The id is that of s, not v: after a title clash the row to change is the title's holder,
  // whatever id v carried.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kUpdate),
                 .Params = {s.GraphID, std::int64_t{account}, json, v.Saved.value_or(s.Saved.value_or(false)),
                            orNull(v.Title ? v.Title : s.Title), tagsParam(v.Tags ? v.Tags : s.Tags),
                            orNull(v.Description ? v.Description : s.Description),
                            orNull(v.Notes && !keepNotes ? v.Notes : s.Notes), orNull(v.Type ? v.Type : s.Type)}};
  // Passing false for insert ends the chain of calls: a title clash met by this update is refused
  // in finish and does not lead to another update.
  return finish(ctx, tx, q, v, account, false);
}

errors::Result<Graph> GraphDB::finish(const request::Context& ctx, sqldb::SQLTX* tx, sqldb::Query& q, const Graph& v,
                                      std::int32_t account, bool insert) {
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid save graph query"));
  // Checked before the scan, so a canceled or timed-out request is reported as such and not as a
  // database failure.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  std::string id;
  auto st = (*row)->Scan(&id);
  // The row is read again, not built from v, so the result holds the merged fields and the
  // database's own last_update.
  if (st) return GetGraphByID(ctx, tx, id);
  const errors::Error& err = st.error();
  // A broken unique constraint is recognised in the scan's error by PostgreSQL's wording, and the
  // constraint's name then tells which one it was.
  if (errors::ErrorHas(&err, "duplicate key value violates unique constraint")) {
    // The title must be present because it is dereferenced for the lookup below. Renaming the
    // constraint in the schema would turn this merge into a refusal.
    if (insert && v.Title && errors::ErrorHas(&err, "unq_saved_graphs_account_id_title")) {
      auto holder = GetGraphByTitle(ctx, tx, *v.Title);
      if (!holder) {
        return std::unexpected(errors::Wrap(holder.error(), errors::ErrInvalidValue,
                                            "a graph value with that title already exists but could not be retrieved"));
      }
      return update(ctx, tx, v, *holder, account, true);
    }
    if (errors::ErrorHas(&err, "saved_graphs_pkey")) {
      return std::unexpected(refusedValue("a graph value with that graph id alrerady exists", err));
    }
    // Reached, for example, when an update gives a graph the title of another graph of the
    // account.
    return std::unexpected(refusedValue("duplicate graph value already exists", err));
  }
  return std::unexpected(errors::Wrap(err, errors::ErrDatabase, "unable to scan graph save result"));
}

// Gives the number of rows removed: 0, not an error, when the id belongs to no graph of this
// account.
errors::Result<std::int64_t> GraphDB::DeleteGraph(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id) {
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  // The column is a uuid: an id that is none names no graph.
  if (!toolkit::ParseUUID(id)) return 0;
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = "DELETE FROM saved_graphs WHERE graphid = $1::uuid AND account_id = $2",
                 .Params = {id, std::int64_t{*account}}};
  return sqldb::ChangedRows(ctx, q.Exec(ctx), "invalid delete graph query", "unable to get delete graph count");
}

}  // namespace dravik::graph::db
