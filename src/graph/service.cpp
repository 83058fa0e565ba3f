#include "graph/service.h"

#include <nlohmann/json.hpp>

#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "sqldb/tx_guard.h"

namespace dravik::graph {
namespace {

// Each field the request leaves absent takes the stored graph's value.
void merge(Graph& g, Graph&& stored) {
  const auto keep = [](auto& field, auto& from) {
    if (!field) field = std::move(from);
  };
  keep(g.AccessKeys, stored.AccessKeys);
  keep(g.AccountID, stored.AccountID);
  keep(g.Composites, stored.Composites);
  keep(g.Datapoints, stored.Datapoints);
  keep(g.Description, stored.Description);
  keep(g.Guides, stored.Guides);
  keep(g.LineStyle, stored.LineStyle);
  keep(g.LogLeftY, stored.LogLeftY);
  keep(g.LogRightY, stored.LogRightY);
  keep(g.MaxLeftY, stored.MaxLeftY);
  keep(g.MaxRightY, stored.MaxRightY);
  keep(g.MetricClusters, stored.MetricClusters);
  keep(g.MinLeftY, stored.MinLeftY);
  keep(g.MinRightY, stored.MinRightY);
  keep(g.Notes, stored.Notes);
  keep(g.OverlaySets, stored.OverlaySets);
  keep(g.Style, stored.Style);
  keep(g.Tags, stored.Tags);
  keep(g.Title, stored.Title);
  keep(g.Type, stored.Type);
}

// Whether two reads of a graph's row found it as it was: every save writes a new document.
bool sameRow(const db::Graph& a, const db::Graph& b) {
  return a.JSON == b.JSON && a.Title == b.Title && a.Tags == b.Tags && a.Description == b.Description &&
         a.Notes == b.Notes && a.Type == b.Type && a.Saved == b.Saved && a.LastUpdate == b.LastUpdate;
}

}  // namespace

Service::Service(std::shared_ptr<db::GraphDB> db, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<CheckService> checks, std::shared_ptr<MetricService> metrics)
    : db_(std::move(db)),
      log_(log ? std::move(log) : logger::NullLog()),
      checks_(std::move(checks)),
      metrics_(std::move(metrics)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<CheckService> checks, std::shared_ptr<MetricService> metrics) {
  auto store = db::NewGraphDB(std::move(sql));
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log), std::move(checks), std::move(metrics));
}

errors::Result<Graphs> Service::GetGraphs(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetGraphs"}, {"query", std::string(rawQuery)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto req = sqldb::ParseQueryRequest(rawQuery);
  if (!req) return std::unexpected(std::move(req.error()));
  auto page = db_->GetGraphs(ctx, nullptr, *req);
  if (!page) {
    log_->Write(ctx, logger::LvlError, page.error(), &data, "unable to get graphs data");
    return std::unexpected(std::move(page.error()));
  }
  Graphs out;
  out.More = page->More;
  for (const auto& row : page->Graphs) {
    auto g = graphFromDB(ctx, row, checks_.get());
    if (!g) return std::unexpected(std::move(g.error()));
    out.List.push_back(std::move(*g));
  }
  return out;
}

errors::Result<Graph> Service::GetGraphByID(const request::Context& ctx, std::string_view id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetGraphByID"}, {"id", std::string(id)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto row = db_->GetGraphByID(ctx, nullptr, std::string(id));
  if (!row) {
    log_->Write(ctx, logger::LvlError, logger::ErrorArg(), &data, "unable to get graph by ID");
    return std::unexpected(std::move(row.error()));
  }
  return graphFromDB(ctx, *row, checks_.get());
}

errors::Result<Graph> Service::SaveGraph(const request::Context& ctx, Graph g) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  // The entry shows the record as it is when the operation ends; share keys masked.
  logger::Data data{{"procedure", "SaveGraph"}};
  struct Processed {
    logger::Logger& log;
    const request::Context& ctx;
    logger::Data& data;
    const Graph& g;
    ~Processed() {
      data["req"] = g.LogJSON();
      log.Write(ctx, logger::LvlDebug, logger::ErrorArg(), &data, "request processed");
    }
  } processed{*log_, ctx, data, g};

  g.Saved = true;
  const auto id = graphIDOf(g.CID);
  if (!id.empty()) {
    // The merge and the conversion look up checks and metric clusters through connections of
    // their own, so they run first, on the graph as stored now, outside any transaction.
    struct Early {
      db::Graph stored;
      Graph merged;
      errors::Result<db::Graph> row;
    };
    std::optional<Early> early;
    if (auto now = db_->GetGraphByID(ctx, nullptr, id)) {
      Graph merged = g;
      auto row = mergeAndConvert(ctx, merged, *now, id);
      early.emplace(Early{std::move(*now), std::move(merged), std::move(row)});
    }
    // The graph's row is then held from the read of the stored graph to the commit, so that a save
    // under way beside this one commits first and is merged with, and a delete under way either
    // waits for this save or leaves no graph to merge with. The early merge stands when the row is
    // still the one it read; otherwise it is done again.
    auto began = db_->BeginTx(ctx, sqldb::TxOptions{});
    if (!began) {
      log_->Write(ctx, logger::LvlError, began.error(), &data, "unable to begin transaction");
      return std::unexpected(errors::Wrap(began.error(), errors::ErrDatabase, "unable to begin transaction"));
    }
    sqldb::TxGuard guard(std::move(*began));
    auto locked = db_->LockGraph(ctx, guard.Tx(), id);
    if (!locked || *locked) {
      auto saved = [&]() -> errors::Result<db::Graph> {
        if (!locked) return std::unexpected(std::move(locked.error()));
        auto stored = db_->GetGraphByID(ctx, guard.Tx(), id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto row = [&]() -> errors::Result<db::Graph> {
          if (!early || !sameRow(early->stored, *stored)) return mergeAndConvert(ctx, g, *stored, id);
          g = std::move(early->merged);
          return std::move(early->row);
        }();
        if (!row) return std::unexpected(std::move(row.error()));
        auto written = db_->SaveGraph(ctx, guard.Tx(), *row);
        if (!written) {
          data["req"] = g.LogJSON();
          log_->Write(ctx, logger::LvlError, written.error(), &data, "unable to save graph");
        }
        return written;
      }();
      if (auto st = guard.Close(saved); !st) {
        log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
        if (saved) return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to close transaction"));
      }
      if (!saved) return std::unexpected(std::move(saved.error()));
      // The graph as the save read it back before its commit: a delete that came after the commit
      // would make a read now answer that the graph it saved is not found.
      return graphFromDB(ctx, *saved, checks_.get());
    }
    (void)guard.Close(nullptr);
  }
  // A graph the account does not hold is inserted under a new id, so its document must not name
  // the id of the request (the answer, share links and later reads would follow that id). The
  // store still gets the id and decides between insert and update itself.
  g.CID.clear();
  auto row = graphToDB(ctx, g, checks_.get(), metrics_.get());
  if (!row) return std::unexpected(std::move(row.error()));
  row->GraphID = id;
  auto saved = db_->SaveGraph(ctx, nullptr, *row);
  if (!saved) {
    data["req"] = g.LogJSON();
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save graph");
    return std::unexpected(std::move(saved.error()));
  }
  // The graph as the store read it back after its write, as for the merged save above.
  return graphFromDB(ctx, *saved, checks_.get());
}

errors::Result<db::Graph> Service::mergeAndConvert(const request::Context& ctx, Graph& g, const db::Graph& stored,
                                                   const std::string& id) {
  auto storedGraph = graphFromDB(ctx, stored, checks_.get());
  if (!storedGraph) return std::unexpected(std::move(storedGraph.error()));
  merge(g, std::move(*storedGraph));
  auto row = graphToDB(ctx, g, checks_.get(), metrics_.get());
  if (!row) return std::unexpected(std::move(row.error()));
  row->GraphID = id;
  return row;
}

errors::Result<std::int64_t> Service::DeleteGraph(const request::Context& ctx, std::string_view id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteGraph"}, {"id", std::string(id)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto count = db_->DeleteGraph(ctx, nullptr, std::string(id));
  if (!count) {
    log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete graph window");
    return std::unexpected(std::move(count.error()));
  }
  if (*count == 0) return std::unexpected(errors::New(errors::ErrNotFound, "graph not found"));
  return *count;
}

}  // namespace dravik::graph
