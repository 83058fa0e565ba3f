// The metric-cluster operations of the metric service, and the collection of the metrics that a
// cluster's queries match.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/request_processed.h"
#include "metric/service.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "toolkit/bounded_queue.h"
#include "tolvarkit/metric_name.h"

namespace dravik::metric {
namespace {

// Counts all tries for one query, the first included. A query that fails three times adds no
// metrics, and the collection goes on with the others.
constexpr int kSearchTries = 3;

// What the search tasks of one collection share. Closing the queue tells every task to stop: it is
// closed once the last task has ended, and by the collector when it stops early.
struct matchingState {
  // Running starts at the full number of tasks instead of growing as they start. Otherwise a quick
  // first task could bring it to zero and close the queue before the next one had begun.
  explicit matchingState(std::size_t capacity, int tasks) : Queue(capacity), Running(tasks) {}
  toolkit::BoundedQueue<Metric> Queue;
  std::atomic<int> Running;

  // fetch_sub gives the value before the subtraction. With three tasks the calls see 3, 2 and 1,
  // and the one that sees 1 is the last and closes the queue.
  void TaskEnded() {
    if (Running.fetch_sub(1) == 1) Queue.Close();
  }
};

// Takes the data by value, so the added error text appears in the failure record and not in the
// caller's data.
logger::Data withError(logger::Data data, const errors::Error& err) {
  data["error"] = err.Text();
  return data;
}

}  // namespace

// Runs one search thread per cluster query and collects their metrics through a bounded queue.
// Only the calling thread writes to the cluster, so the cluster needs no lock. The order of the
// results depends on the timing of the searches, and a metric matched by two queries is added
// twice.
errors::Status Service::getMatchingMetrics(const request::Context& ctx, MetricCluster& cluster,
                                           std::string_view extra) {
  // Neither word contains the other, so each flag is set only by its own word, and a request can
  // ask for both.
  const bool byCID = extra.find("_matching_metrics") != std::string_view::npos;
  const bool byUUID = extra.find("_matching_uuid_metrics") != std::string_view::npos;
  // A cluster without queries must leave here: with no task to call TaskEnded, nothing would close
  // the queue and the collector could wait without end.
  if ((!byCID && !byUUID) || cluster.Queries.empty()) return {};

  const auto tasks = static_cast<int>(cluster.Queries.size());
  // Shared ownership, because the cancel callback and every search thread hold the state besides
  // this function.
  auto state = std::make_shared<matchingState>(cluster.Queries.size() + 1, tasks);
  // A cancelled request wakes the collector at once; a deadline is seen by its timed waits.
  auto wake = ctx.OnCancel([state] { state->Queue.Close(); });

  std::vector<std::jthread> searches;
  searches.reserve(cluster.Queries.size());
  // Runs on every way out: the tasks stop delivering and are joined, so none outlives the request.
  struct joinAll {
    std::shared_ptr<matchingState>& state;
    std::vector<std::jthread>& threads;
    // The queue is closed before the joins, so that tasks see it and stop retrying or delivering.
    // The struct is declared after the state and the thread list, so it is destroyed first and its
    // references are still valid here.
    ~joinAll() {
      state->Queue.Close();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{state, searches};

  for (const auto& query : cluster.Queries) {
    // Context, state and query are captured by value, since the loop variable changes while
    // threads run. The service pointer stays usable because the threads are joined before this
    // function returns.
    searches.emplace_back([this, ctx, state, query] {
      QueryRequest req{.Search = query.Query, .Ver = query.Ver};
      std::optional<std::vector<Metric>> found;
      // An empty page also sets found, so a query that matches nothing is not tried again; only
      // errors lead to another try.
      for (int attempt = 0; attempt < kSearchTries && !found; ++attempt) {
        // Looked at between tries only; closing the queue does not by itself interrupt a search
        // already under way.
        if (ctx.Done() || state->Queue.Closed()) break;
        auto page = metricSearch(ctx, req);
        if (page) {
          found = std::move(page->Metrics);
        } else {
          const logger::Data data{{"procedure", "getMatchingMetrics"},
                                  {"error", page.error().Text()},
                                  {"query", query.ToJSON()}};
          log_->Write(ctx, logger::LvlWarn, page.error(), &data, "unable to retrieve matching metrics");
        }
      }
      if (found && !ctx.Done()) {
        for (auto& m : *found) {
          // A refused push means that the collection is over, so the remaining metrics are
          // dropped.
          if (!state->Queue.Push(std::move(m))) break;
        }
      }
      // Each task must get here, whatever its search gave, or the count would not reach zero and
      // the queue would not be closed. The breaks above leave only their loops.
      state->TaskEnded();
    });
  }

  while (true) {
    // The exit for a cancelled or expired request. Waits that end without a metric come back here
    // through the continue below.
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    std::optional<Metric> m;
    if (auto left = ctx.Remaining()) {
      m = state->Queue.PopFor(*left);
    } else {
      m = state->Queue.Pop();
    }
    if (!m) {
      // No metric can mean a timeout, a cancellation or the end of all searches. Only a closed,
      // empty queue on a live request is a complete result; the other cases go round to the
      // context check.
      if (state->Queue.Closed() && state->Queue.Size() == 0 && !ctx.Done()) break;
      continue;
    }
    if (byCID) {
      std::string cid = m->CID;
      // Removes the first "/metric/", which is 8 characters long, so /metric/123_cpu becomes
      // 123_cpu.
      if (auto at = cid.find("/metric/"); at != std::string::npos) cid.erase(at, 8);
      cluster.MatchingMetrics.push_back(std::move(cid));
    }
    if (byUUID) {
      auto name = tolvarkit::ParseMetricName(m->MetricName);
      if (!name) {
        return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to parse metric name " + m->MetricName));
      }
      // Groups the base names by check UUID, creating the group at its first metric. Metrics of
      // one check that differ only in stream tags add the same name more than once.
      cluster.MatchingUUIDMetrics[m->CheckUUID].push_back(name->Name);
    }
  }
  return {};
}

// Reads the page of clusters first and then the parts of all of them in one call, instead of one
// call for each cluster. Matching metrics are collected only if the request names extras, one
// cluster after another, and a failure in one fails the whole list.
errors::Result<MetricClusters> Service::GetMetricClusters(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  logger::Data data{{"procedure", "GetMetricClusters"}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto req = sqldb::ParseQueryRequest(rawQuery);
  if (!req) return std::unexpected(std::move(req.error()));
  data["req"] = req->ToJSON();
  auto fail = [&](errors::Error err, std::string_view message) -> errors::Result<MetricClusters> {
    const auto failed = withError(data, err);
    log_->Write(ctx, logger::LvlError, err, &failed, message);
    return std::unexpected(std::move(err));
  };

  auto stored = db_->GetMetricClusters(ctx, nullptr, *req);
  if (!stored) return fail(std::move(stored.error()), "unable to get metric clusters");
  std::vector<std::int32_t> ids;
  ids.reserve(stored->Clusters.size());
  for (const auto& c : stored->Clusters) ids.push_back(c.MetricClusterID);
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  auto parts = db_->GetMetricClusterParts(ctx, nullptr, ids);
  if (!parts) return fail(std::move(parts.error()), "unable to get metric cluster queries");

  MetricClusters out;
  out.More = stored->More;
  for (const auto& c : stored->Clusters) {
    auto it = parts->find(c.MetricClusterID);
    // The parts map has no entry for a cluster without parts, so a missing id means an empty list
    // and not an error.
    auto cluster = metricClusterFromDB(c, it == parts->end() ? std::vector<db::MetricClusterPart>{} : it->second);
    if (!req->Extra.empty()) {
      if (auto st = getMatchingMetrics(ctx, cluster, req->Extra); !st) {
        return fail(std::move(st.error()), "unable to retrieve matching metrics");
      }
    }
    out.List.push_back(std::move(cluster));
  }
  return out;
}

errors::Result<MetricCluster> Service::GetMetricClusterByID(const request::Context& ctx, std::int32_t id,
                                                            std::string_view extra) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetMetricClusterByID"}, {"id", id}, {"extra", std::string(extra)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto fail = [&](errors::Error err, std::string_view message) -> errors::Result<MetricCluster> {
    const auto failed = withError(data, err);
    log_->Write(ctx, logger::LvlError, err, &failed, message);
    return std::unexpected(std::move(err));
  };
  // Read before the parts, because the parts call expects ids already read for the account; an
  // unknown id ends here.
  auto stored = db_->GetMetricClusterByID(ctx, nullptr, id);
  if (!stored) return fail(std::move(stored.error()), "unable to get metric cluster by ID");
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  auto parts = db_->GetMetricClusterParts(ctx, nullptr, {id});
  if (!parts) return fail(std::move(parts.error()), "unable to get metric cluster queries");
  auto it = parts->find(id);
  auto cluster = metricClusterFromDB(*stored, it == parts->end() ? std::vector<db::MetricClusterPart>{} : it->second);
  if (!extra.empty()) {
    if (auto st = getMatchingMetrics(ctx, cluster, extra); !st) {
      return fail(std::move(st.error()), "unable to retrieve matching metrics");
    }
  }
  return cluster;
}

// Converts and stores the cluster, then reads it again so that the answer shows the stored state.
// A cluster that cannot be converted is logged as a warning, a store failure as an error.
errors::Result<MetricCluster> Service::SaveMetricCluster(const request::Context& ctx, const MetricCluster& c) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SaveMetricCluster"}, {"metric_cluster", c.ToJSON()}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto stored = metricClusterToDB(c);
  if (!stored) {
    const auto failed = withError(data, stored.error());
    log_->Write(ctx, logger::LvlWarn, stored.error(), &failed, "invalid metric cluster");
    return std::unexpected(std::move(stored.error()));
  }
  auto saved = db_->SaveMetricCluster(ctx, nullptr, stored->Cluster, stored->Parts);
  if (!saved) {
    const auto failed = withError(data, saved.error());
    log_->Write(ctx, logger::LvlError, saved.error(), &failed, "unable to save metric cluster");
    return std::unexpected(std::move(saved.error()));
  }
  // Uses the id from the store, since an insert may give one that the input did not have. The
  // empty extra skips the search for matching metrics.
  return GetMetricClusterByID(ctx, saved->MetricClusterID, "");
}

errors::Result<std::int64_t> Service::DeleteMetricCluster(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  logger::Data data{{"procedure", "DeleteMetricCluster"}, {"id", id}, {"number", 0}};
  logger::RequestProcessed processed(*log_, ctx, data);
  // Reading first gives an unknown id the store's not-found error instead of a count of 0. The two
  // calls share no transaction, so 0 is still possible if the cluster goes away in between.
  if (auto stored = db_->GetMetricClusterByID(ctx, nullptr, id); !stored) {
    logger::Data failed = withError(data, stored.error());
    // No deletion has been tried at this point, so the record carries no count.
    failed.erase("number");
    log_->Write(ctx, logger::LvlError, stored.error(), &failed, "unable to get metric cluster");
    return std::unexpected(std::move(stored.error()));
  }
  auto count = db_->DeleteMetricCluster(ctx, nullptr, id);
  if (!count) {
    const auto failed = withError(data, count.error());
    log_->Write(ctx, logger::LvlError, count.error(), &failed, "unable to delete metric cluster");
    return std::unexpected(std::move(count.error()));
  }
  data["number"] = *count;
  return *count;
}

}  // namespace dravik::metric
