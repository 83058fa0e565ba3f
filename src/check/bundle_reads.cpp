// Reading check bundles: the list, one bundle with the agents' live state on request, the stored
// row for a save, and the completion of a bundle from its check rows.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "check/activation.h"
#include "check/bundle_rows.h"
#include "check/definition.h"
#include "check/service.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "toolkit/host_port.h"
#include "toolkit/parse_number.h"

namespace dravik::check {

namespace {

// Used for a check row that has neither an external port nor a port of its own.
constexpr std::string_view kDefaultAgentPort = "43191";

// Both reads below do their work in an inner lambda and call this once on its result, so each
// return inside the lambda ends in this debug line. A null err logs the request as finished
// without error. A refused permission returns before the lambda and is not logged here.
void processed(logger::Logger& log, const request::Context& ctx, const logger::Data& data, const errors::Error* err) {
  log.Write(ctx, logger::LvlDebug, err ? logger::ErrorArg(*err) : logger::ErrorArg(), &data, "request processed");
}

// Stable, so metrics of equal name keep the order in which they were added.
void sortByName(std::vector<Metric>& metrics) {
  std::stable_sort(metrics.begin(), metrics.end(), [](const Metric& a, const Metric& b) { return a.Name < b.Name; });
}

// Looks up each module once per call: a list of many bundles of few modules decodes each
// module's description once.
class ModuleLookup {
 public:
  // Failed lookups are kept too, so an unknown module is also looked up once. The returned
  // reference stays valid while the lookup lives, because std::map does not move its elements on
  // insert.
  const errors::Result<module::Module>& operator()(const std::string& type) {
    auto it = seen_.find(type);
    if (it == seen_.end()) it = seen_.emplace(type, module::GetCheckModule(type)).first;
    return it->second;
  }

 private:
  std::map<std::string, errors::Result<module::Module>> seen_;
};

// The parts of a check row's agent that the bundle's derived values use.
struct AgentEndpoint {
  std::string Host{};
  std::string Port{};
  std::string Address{};  // host:port, the host bracketed when it holds ':'
};

// Host and port are chosen separately, each preferring its external value. A row with external
// host "edge", no external port and port 4000 gives "edge:4000"; without that port it gives
// "edge:43191". With neither host nor IP the host stays empty.
AgentEndpoint endpointOf(const db::CheckBundleCheck& row) {
  AgentEndpoint out;
  if (row.ExternalHost) {
    out.Host = *row.ExternalHost;
  } else if (row.IP) {
    out.Host = *row.IP;
  }
  if (row.ExternalPort) {
    out.Port = std::to_string(*row.ExternalPort);
  } else if (row.Port) {
    out.Port = std::to_string(*row.Port);
  } else {
    out.Port = std::string(kDefaultAgentPort);
  }
  out.Address = toolkit::JoinHostPort(out.Host, out.Port);
  return out;
}

// Built in one buffer: a list answer makes one per check.
std::string reverseConnectionURL(const AgentEndpoint& agent, std::string_view uuid) {
  constexpr std::string_view scheme = "plix_reverse://", path = "/check/";
  std::string url;
  url.reserve(scheme.size() + agent.Host.size() + 1 + agent.Port.size() + path.size() + uuid.size());
  url.append(scheme).append(agent.Host).append(1, ':').append(agent.Port).append(path).append(uuid);
  return url;
}

// Works in three steps that build on each other: the check rows give the lists and the parent's
// endpoint, the parent's stored definition gives period, timeout and configuration, and the type
// then decides the module defaults and derived keys. The bundle must already carry its parent
// check id and UUID. Without rows, the lists and brokers are left as they came.
void completeChecksInfo(logger::Logger& log, const request::Context& ctx, CheckBundle& cb,
                        const std::vector<db::CheckBundleCheck>& checks, ModuleLookup& modules) {
  // Points into the caller's rows, which outlive this call, so the definition text is not copied.
  const std::string* parentDefinition = nullptr;
  AgentEndpoint parent;
  if (!checks.empty()) {
    // Emplaced before the loop, so a bundle whose checks are all inactive gets empty lists, not
    // absent ones.
    cb.CheckUUIDs.emplace();
    cb.Checks.emplace();
    cb.ReverseConnectionURLs.emplace();
    std::vector<std::string> active, inactive;
    cb.CheckUUIDs->reserve(checks.size());
    cb.Checks->reserve(checks.size());
    cb.ReverseConnectionURLs->reserve(checks.size());
    for (const auto& row : checks) {
      const AgentEndpoint agent = endpointOf(row);
      // The parent is matched whether or not it is active, because its definition and endpoint are
      // needed for a disabled bundle as well. Its module takes the place of the type that came
      // from the bundle row.
      if (row.CheckID == cb.ParentCheckID) {
        parentDefinition = &row.CurrentDefinition;
        parent = agent;
        cb.Type = row.CheckModule;
      }
      std::string broker = "/broker/" + std::to_string(row.TavoGroupID);
      if (row.Active) {
        cb.CheckUUIDs->push_back(row.CheckUUID);
        cb.Checks->push_back("/check/" + std::to_string(row.CheckID));
        active.push_back(std::move(broker));
        cb.ReverseConnectionURLs->push_back(reverseConnectionURL(agent, row.CheckUUID));
      } else {
        inactive.push_back(std::move(broker));
      }
    }
    // Inactive brokers count only when no check is active. Active checks in groups 3 and 5 with an
    // inactive one in 7 give /broker/3 and /broker/5; were all three inactive, all three would be
    // listed.
    cb.Brokers = active.empty() && !inactive.empty() ? std::move(inactive) : std::move(active);
  }

  if (parentDefinition && !parentDefinition->empty()) {
    // A definition that cannot be parsed is passed over without an error: period, timeout and
    // configuration then keep what the bundle had.
    if (auto def = Definition::UnmarshalXML(*parentDefinition)) {
      if (def->Attributes) {
        // The definition counts in thousandths of the bundle's unit: a period of 60000 there
        // becomes 60 here.
        if (def->Attributes->Period) cb.Period = *def->Attributes->Period / 1000;
        if (def->Attributes->Timeout) cb.Timeout = *def->Attributes->Timeout / 1000;
        if (!cb.Type && def->Attributes->Module) cb.Type = *def->Attributes->Module;
      }
      // Replaces the whole configuration, so it has to come before the defaults and the derived
      // keys below, which would otherwise be lost.
      if (def->Configuration) cb.Configuration = std::move(def->Configuration);
    }
  }

  // Everything below depends on the type. A bundle that got none from its row, its parent check or
  // the definition ends here, possibly still without a configuration.
  if (!cb.Type) return;
  const std::string& type = *cb.Type;
  if (!cb.Configuration) cb.Configuration.emplace();
  Config& config = *cb.Configuration;
  // A composite check is not looked up as a module. For other types an unknown module costs only
  // the defaults and a warning; the derived keys are still set.
  if (type != "composite") {
    const auto& mod = modules(type);
    if (mod) {
      addModuleDefaults(config, *mod);
    } else {
      const logger::Data fields{{"procedure", "updateChecksInfo"}, {"check_bundle", BundleLogJSON(cb)}};
      log.Write(ctx, logger::LvlWarn, mod.error(), &fields, "unknown check module");
    }
  }

  // Read after the defaults were added, so a default the module gives for this key counts as well.
  const std::string secret = config.GetString("secret").value_or("");
  const std::string& uuid = cb.ParentCheckUUID;
  // A prefix match: a type that continues after "httptrap" takes this branch too, and its URL
  // still names the plain module.
  if (type.starts_with("httptrap")) {
    config.Set("submission_url", "https://" + parent.Address + "/module/httptrap/" + uuid + "/" + secret);
  } else if (type == "statsd") {
    // The host alone, unlike the other submission keys, which carry a port.
    config.Set("submission_target", parent.Host);
  } else if (type == "collectd") {
    config.Set("submission_target", toolkit::JoinHostPort(parent.Host, "25826"));
  } else if (type == "otlphttp") {
    config.Set("submission_url", "https://" + parent.Address + "/module/otlphttp/v1/" + uuid + "/" + secret);
  } else if (type == "prometheus") {
    config.Set("submission_url", "https://" + parent.Address + "/module/prometheus/" + uuid + "/" + secret);
  } else if (type == "graphite_tls") {
    // UUID and secret become the first label of the host name: UUID U, secret S and host "edge"
    // give "U-S.edge:2443".
    config.Set("submission_url", uuid + "-" + secret + "." + toolkit::JoinHostPort(parent.Host, "2443"));
  } else if (type == "graphite_plain") {
    // The port is the check's own listen_port, not the agent's; it may come from the module
    // defaults added above.
    config.Set("submission_url",
               toolkit::JoinHostPort(parent.Host, config.GetString("listen_port").value_or("")));
  } else if (type == "json") {
    // Makes the key present for readers; a payload already there is kept.
    if (!config.Get("payload")) config.Set("payload", "");
  } else if (type == "composite") {
    config.Delete("equation");
  }
}

}  // namespace

// For a single bundle. The list read calls completeChecksInfo directly so that one ModuleLookup
// serves the whole page.
void Service::updateChecksInfo(const request::Context& ctx, CheckBundle& cb,
                               const std::vector<db::CheckBundleCheck>& checks) {
  ModuleLookup modules;
  completeChecksInfo(*log_, ctx, cb, checks, modules);
}

// Reads one page of bundles, then the checks and the parent metrics of the whole page with one
// query each, and joins them in memory by bundle id and parent UUID. The number of queries
// therefore does not grow with the page. Metrics come from the database alone; no agent is asked.
errors::Result<CheckBundles> Service::GetCheckBundles(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckBundles"}, {"query", std::string(rawQuery)}};
  auto result = [&]() -> errors::Result<CheckBundles> {
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto stored = db_->GetCheckBundles(ctx, nullptr, *req);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get check bundles");
      return std::unexpected(stored.error());
    }
    CheckBundles out;
    out.More = stored->More;
    // An empty page ends here, before the two queries below would be made with empty id lists.
    if (stored->Bundles.empty()) return out;

    std::vector<std::int32_t> ids;
    std::vector<std::string> parents;
    out.List.reserve(stored->Bundles.size());
    ids.reserve(stored->Bundles.size());
    parents.reserve(stored->Bundles.size());
    for (auto& row : stored->Bundles) {
      // The id and parent UUID must be copied before the row is moved into the bundle. ids gets
      // one entry per bundle in list order, which the last loop relies on; parents skips bundles
      // without a parent check.
      ids.push_back(row.CheckBundleID);
      if (!row.ParentCheckUUID.empty()) parents.push_back(row.ParentCheckUUID);
      out.List.push_back(checkBundleFromDB(std::move(row)));
      // A bundle without metrics answers with an empty list, not an absent one.
      out.List.back().Metrics.emplace();
    }
    auto checks = db_->GetCheckBundleChecks(ctx, nullptr, ids);
    if (!checks) {
      log_->Write(ctx, logger::LvlError, checks.error(), &data, "unable to get check bundle checks");
      return std::unexpected(checks.error());
    }
    std::map<std::int32_t, std::vector<db::CheckBundleCheck>> checksByBundle;
    for (auto& c : *checks) checksByBundle[c.CheckBundleID].push_back(std::move(c));
    auto metrics = db_->GetCheckMetrics(ctx, nullptr, false, parents);
    if (!metrics) return std::unexpected(metrics.error());
    std::map<std::string, std::vector<Metric>> metricsByCheck;
    for (auto& m : *metrics) {
      // The group is found before the row is moved from, since the key is the row's own UUID.
      auto& list = metricsByCheck[m.CheckUUID];
      list.push_back(metricFromDB(std::move(m)));
    }

    ModuleLookup modules;
    // A named empty vector lets the conditional below yield a reference in both cases, so no rows
    // are copied.
    static const std::vector<db::CheckBundleCheck> kNoChecks;
    for (auto& cb : out.List) {
      // The position of cb in the list is its index in ids. This holds as long as the list is
      // neither reordered nor resized after both were filled.
      const std::int32_t id = ids[&cb - out.List.data()];
      auto rows = checksByBundle.find(id);
      completeChecksInfo(*log_, ctx, cb, rows == checksByBundle.end() ? kNoChecks : rows->second, modules);
      if (auto m = metricsByCheck.find(cb.ParentCheckUUID); m != metricsByCheck.end()) {
        sortByName(m->second);
        cb.Metrics = std::move(m->second);
      }
    }
    return out;
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

// Either flag causes a single fetch from the agents: queryBroker adds the metrics they report,
// fetchState sets the check status. With both false the answer comes from the database alone. A
// failed fetch fails the read; it does not fall back to stored data.
errors::Result<CheckBundle> Service::GetCheckBundleByID(const request::Context& ctx, std::int32_t id, bool queryBroker,
                                                        bool fetchState) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckBundleByID"}, {"id", id}};
  auto result = [&]() -> errors::Result<CheckBundle> {
    if (id <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid id: " + std::to_string(id)));
    auto stored = db_->GetCheckBundleByID(ctx, nullptr, id);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get check bundle by ID");
      return std::unexpected(stored.error());
    }
    CheckBundle cb = checkBundleFromDB(*stored);
    auto checks = db_->GetCheckBundleChecks(ctx, nullptr, {id});
    if (!checks) {
      log_->Write(ctx, logger::LvlError, checks.error(), &data, "unable to get check bundle checks");
      return std::unexpected(checks.error());
    }
    // Also fills in the configuration and type before the bundle is handed to fetchBrokerState.
    updateChecksInfo(ctx, cb, *checks);

    BrokerState state;
    if (queryBroker || fetchState) {
      auto fetched = fetchBrokerState(ctx, cb, *checks);
      if (!fetched) {
        log_->Write(ctx, logger::LvlError, fetched.error(), &data, "unable to fetch broker state");
        return std::unexpected(fetched.error());
      }
      state = std::move(*fetched);
      if (fetchState && !state.Statuses.empty()) cb.CheckStatus = state.Statuses;
    }

    cb.Metrics.emplace();
    if (!cb.ParentCheckUUID.empty()) {
      auto metrics = db_->GetCheckMetrics(ctx, nullptr, false, {cb.ParentCheckUUID});
      if (!metrics) return std::unexpected(metrics.error());
      // Stored metrics go in first and win over reported ones of the same name. With "cpu" stored
      // and "cpu" and "mem" reported, the list holds the stored "cpu" and the reported "mem".
      std::set<std::string> names;
      for (const auto& m : *metrics) {
        names.insert(m.MetricName);
        cb.Metrics->push_back(metricFromDB(m));
      }
      if (queryBroker) {
        // Only the parent check's metrics are merged, although the state keeps them per check id.
        if (auto seen = state.Metrics.find(cb.ParentCheckID); seen != state.Metrics.end()) {
          for (auto& m : seen->second) {
            if (names.insert(m.Name).second) cb.Metrics->push_back(std::move(m));
          }
        }
      }
      // Sorted after the merge, so reported metrics take their place among the stored ones.
      sortByName(*cb.Metrics);
    }
    return cb;
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

// Lays the fields the bundle carries over its stored row, so an absent field keeps its stored
// value. Nothing is written here; the caller gets the row.
errors::Result<db::CheckBundle> Service::checkBundleToDB(const request::Context& ctx, const CheckBundle& cb) {
  db::CheckBundle row;
  auto id = bundleIDFromCID(cb.CID);
  if (!id) return std::unexpected(id.error());
  // Id 0 comes from an empty CID and means a new bundle, which starts from a default row.
  if (*id != 0) {
    auto stored = db_->GetCheckBundleByID(ctx, nullptr, *id);
    if (!stored) return std::unexpected(stored.error());
    row = std::move(*stored);
  }
  if (cb.DisplayName) row.DisplayName = *cb.DisplayName;
  // These two are not optional, so zero and empty stand for "not given" and leave the row alone.
  if (cb.ParentCheckID != 0) row.ParentCheckID = cb.ParentCheckID;
  if (!cb.ParentCheckUUID.empty()) row.ParentCheckUUID = cb.ParentCheckUUID;
  if (cb.Status) {
    // The reverse of checkBundleFromDB: what callers see as "disabled" is stored as "deleted".
    // Other words are refused, so "deleted" itself is not accepted from a caller.
    if (*cb.Status == "active") {
      row.Status = "active";
    } else if (*cb.Status == "disabled") {
      row.Status = "deleted";
    } else {
      return std::unexpected(errors::Validation("check_bundle", "status", *cb.Status + ", must be active or disabled"));
    }
  }
  if (cb.Notes) row.Notes = cb.Notes;
  if (cb.Tags) row.Tags = *cb.Tags;
  if (cb.MetricFilters) {
    // Also validates the rules; one bad rule refuses the whole bundle.
    auto text = metricFiltersText(*cb.MetricFilters);
    if (!text) return std::unexpected(text.error());
    row.FilterRules = std::move(*text);
  }
  if (cb.Target) row.Target = *cb.Target;
  if (cb.Type) row.CheckModule = *cb.Type;
  if (cb.Created) row.CreatedOn = *cb.Created;
  if (cb.LastModifiedBy) {
    std::string_view user = *cb.LastModifiedBy;
    constexpr std::string_view kUser = "/user/";
    // Takes both "/user/12" and a bare "12" as 12. Text before the prefix is dropped.
    if (auto at = user.find(kUser); at != std::string_view::npos) user = user.substr(at + kUser.size());
    auto id = toolkit::ParseDecimalInt32(user);
    if (!id) return std::unexpected(errors::Validation("check_bundle", "last_modified_by", *cb.LastModifiedBy));
    row.LastModifiedBy = *id;
  }
  if (cb.LastModified) row.LastModifiedOn = *cb.LastModified;
  if (cb.MetricLimit) row.MetricLimit = *cb.MetricLimit;
  return row;
}

}  // namespace dravik::check
