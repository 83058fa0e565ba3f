// The synchronisation of the cluster maps that every ZELK agent and aggregator keeps: each host's
// clusters and account map compared with the stored ones, and only the differences sent.
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "lumbra_cluster/service.h"
#include "request/accessors.h"

namespace dravik::lumbra_cluster {
namespace {

constexpr std::string_view kDefaultAggregatorPort = ":43191";

struct Host {
  std::string url;
  std::optional<std::string> cn;  // a ZELK agent's certificate name
};

// The texts of the host errors after which the sync goes on with the next host: a request
// abandoned while it waited for a connection, and a certificate that does not name the host.
bool tolerated(const std::string& text) {
  return text.find("request canceled while waiting for connection") != std::string::npos ||
         text.find("cannot validate certificate") != std::string::npos;
}

std::string aggregatorURL(std::string entry) {
  if (!entry.starts_with("https://") && !entry.starts_with("http://")) entry = "https://" + entry;
  // Split at the colons into at most three parts: fewer than three means no port.
  std::size_t colons = 0;
  for (char c : entry)
    if (c == ':' && ++colons == 2) break;
  if (colons < 2) entry += kDefaultAggregatorPort;
  return entry;
}

// Equal when both hold the same hosts as many times each, in any order.
bool sameHosts(const std::vector<std::string>& onHost, const std::vector<std::string>& stored) {
  if (onHost.size() != stored.size()) return false;
  std::multiset<std::string> left(stored.begin(), stored.end());
  for (const auto& host : onHost) {
    auto it = left.find(host);
    if (it == left.end()) return false;
    left.erase(it);
  }
  return left.empty();
}

}  // namespace

errors::Result<Sync> Service::SyncLumbraClusters(const request::Context& ctx, bool debug) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermSuper); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SyncLumbraClusters"}, {"debug", debug}};
  if (!db_) {
    auto err = errors::New(errors::ErrDatabase, "Lumbra cluster server database connection not configured");
    log_->Write(ctx, logger::LvlError, err, &data, "database not configured");
    return std::unexpected(err);
  }
  log_->Write(ctx, logger::LvlDebug, {}, &data, "starting Lumbra clusters sync operation");
  struct Completed {
    logger::Logger& log;
    const request::Context& ctx;
    const logger::Data& data;
    ~Completed() { log.Write(ctx, logger::LvlDebug, {}, &data, "Lumbra clusters sync completed"); }
  } completed{*log_, ctx, data};

  auto brokers = db_->GetZELKBrokers(ctx, nullptr);
  if (!brokers) {
    log_->Write(ctx, logger::LvlError, brokers.error(), &data, "unable to get ZELK broker data");
    return std::unexpected(brokers.error());
  }

  // The reference comes from the store now, never from an earlier load that may have failed or
  // not run: pushing an empty reference would delete every cluster from every host.
  auto ref = readReference(ctx);
  if (!ref.accounts) {
    log_->Write(ctx, logger::LvlError, ref.accounts.error(), &data, "unable to load account Lumbra cluster data");
    return std::unexpected(ref.accounts.error());
  }
  if (!ref.clusters) {
    log_->Write(ctx, logger::LvlError, ref.clusters.error(), &data, "unable to load Lumbra cluster data");
    return std::unexpected(ref.clusters.error());
  }
  publish(std::move(*ref.accounts), std::move(*ref.clusters));

  std::vector<Host> hosts;
  for (const auto& b : *brokers) {
    if (!b.IPAddress || !b.Port) continue;
    hosts.push_back({fmt::format("https://{}:{}", *b.IPAddress, *b.Port), b.CN});
  }
  for (auto& entry : config::VantrelBrimcastHosts()) hosts.push_back({aggregatorURL(std::move(entry)), std::nullopt});

  Sync out;
  for (const auto& host : hosts) {
    auto st = syncHost(ctx, host.url, host.cn, debug);
    if (st) {
      out.Hosts.push_back(host.url);
      continue;
    }
    std::string text = st.error().Text();
    out.Errors.push_back(text);
    if (tolerated(text)) continue;
    logger::Data fields = data;
    fields["host"] = host.url;
    log_->Write(ctx, logger::LvlError, st.error(), &fields, "aborting sync due to error received from host");
    return std::unexpected(errors::Wrap(
        st.error(), errors::ErrClient,
        fmt::format("aborting sync due to error received from host: {}: {}", host.url, text)));
  }
  return out;
}

errors::Status Service::syncHost(const request::Context& ctx, const std::string& host,
                                 const std::optional<std::string>& cn, bool debug) {
  const logger::Data data{{"procedure", "syncHost"}, {"host", host}, {"debug", debug}};
  auto fail = [&](const errors::Error& err, std::string_view message) -> errors::Status {
    log_->Write(ctx, logger::LvlError, err, &data, message);
    return std::unexpected(err);
  };
  log_->Write(ctx, logger::LvlDebug, {}, &data, "syncing host");
  AccountMap accounts = Accounts();
  ClusterMap clusters = Clusters();

  auto client = vantrel_(host, cn);
  client->SetDebug(debug);
  auto config = client->SwimlaneGetConfig(ctx);
  if (!config) return fail(config.error(), "unable to retrieve Lumbra cluster configuration for host");

  std::map<std::int32_t, std::vector<std::string>> groups;
  for (const auto& h : config->Hosts) groups[h.ClusterID].push_back(h.Host);
  for (const auto& [id, onHost] : groups) {
    if (id <= 0) continue;
    logger::Data fields = data;
    fields["cluster_id"] = id;
    auto stored = clusters.find(id);
    if (stored == clusters.end()) {
      log_->Write(ctx, logger::LvlInfo, {}, &fields, "deleting unknown cluster from host");
      if (auto st = client->SwimlaneDeleteTolvarCluster(ctx, id); !st) {
        return fail(st.error(), "unable to delete unknown cluster from host");
      }
      continue;
    }
    if (!sameHosts(onHost, stored->second.Hosts)) {
      log_->Write(ctx, logger::LvlInfo, {}, &fields,
                  onHost.size() != stored->second.Hosts.size() ? "updating cluster, size does not match on host"
                                                                : "updating cluster, host list does not match");
      if (auto st = client->SwimlaneAddTolvarCluster(ctx, id, stored->second.Hosts); !st) {
        return fail(st.error(), "unable to update cluster on host");
      }
    }
    clusters.erase(stored);
  }
  for (const auto& [id, cluster] : clusters) {
    logger::Data fields = data;
    fields["cluster"] = cluster.ToJSON();
    log_->Write(ctx, logger::LvlInfo, {}, &fields, "updating new cluster on host");
    if (auto st = client->SwimlaneAddTolvarCluster(ctx, id, cluster.Hosts); !st) {
      return fail(st.error(), "unable to update new cluster on host");
    }
  }

  // What remains are the entries the host must change: accounts it lacks, accounts it maps to
  // another cluster, and (cluster 0) accounts it maps that have no active assignment.
  for (const auto& entry : config->AccountMap) {
    auto it = accounts.find(entry.AccountID);
    if (it == accounts.end()) {
      accounts[entry.AccountID] = 0;
    } else if (it->second == entry.ClusterID) {
      accounts.erase(it);
    }
  }
  if (!accounts.empty()) {
    if (auto st = client->SwimlaneAddTolvarClusterMap(ctx, accounts); !st) {
      return fail(st.error(), "unable to update account cluster mappings on host");
    }
  }
  return {};
}

}  // namespace dravik::lumbra_cluster
