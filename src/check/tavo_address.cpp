// Finding how a broker agent is reached. An agent that prefers reverse connections is reached
// through the address its aggregator proxies for it.
#include <nlohmann/json.hpp>

#include "check/service.h"
#include "logger/log.h"
#include "toolkit/host_port.h"

namespace dravik::check {

namespace {

constexpr std::string_view kDefaultAgentPort = "43191";

// Port starts at the default, so a caller only overwrites it when a row gives one; an empty Host
// means no address was found.
struct HostPort {
  std::string Host{};
  std::string Port{std::string(kDefaultAgentPort)};
};

// The row's IP comes first, and the external host is looked at only while Host is still empty. A
// row with neither gives an empty Host, which the caller must check.
HostPort ownAddress(const db::TavoInfo& row) {
  HostPort out;
  if (row.IP) {
    out.Host = *row.IP;
    if (row.Port) out.Port = std::to_string(*row.Port);
  }
  if (out.Host.empty() && row.ExternalHost) {
    out.Host = *row.ExternalHost;
    if (row.ExternalPort) out.Port = std::to_string(*row.ExternalPort);
  }
  return out;
}

}  // namespace

// Walks the broker's own row and then its group, filling the CN map for each active row and
// keeping only the broker's own host and port for the address. An inactive group member is
// skipped, while an inactive broker ends the call with an error.
errors::Result<TavoAddress> Service::getTavoAddress(const request::Context& ctx, std::int32_t tavoID) {
  auto info = db_->GetTavoInfo(ctx, nullptr, tavoID);
  if (!info) return std::unexpected(errors::Wrap(info.error(), errors::ErrDatabase, "unable to get broker information"));

  // The broker's own row must stay first: the loop recognises it by index 0. The pointers refer
  // into info, which stays alive until the return.
  std::vector<const db::TavoInfo*> rows{&info->Tavo};
  for (const auto& other : info->Group) rows.push_back(&other);

  auto cns = std::make_shared<vantrel::ClusterCNs>();
  HostPort agent;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const db::TavoInfo& row = *rows[i];
    const bool self = i == 0;
    if (row.Status != "active") {
      if (self) return std::unexpected(errors::New(errors::ErrInvalidValue, "broker is not active"));
      continue;
    }
    HostPort at = ownAddress(row);
    if (row.PreferReverseConnection) {
      (*cns)[row.BrimcastCN] = row.BrimcastHost;
      // The aggregator's client gets a map of its own with one entry, since cns is still being
      // filled at this point.
      auto only = std::make_shared<vantrel::ClusterCNs>(vantrel::ClusterCNs{{row.BrimcastCN, row.BrimcastHost}});
      auto client =
          Vantrel("https://" + toolkit::JoinHostPort(row.BrimcastHost, std::to_string(row.BrimcastPort)), only);
      auto reverses = client->BrimcastShowReverse(ctx);
      // A failed query is logged and not returned, so the agent keeps the address from its own
      // row.
      if (!reverses) {
        const logger::Data fields{{"procedure", "getTavoAddress"}, {"id", tavoID},
                                  {"brimcast_host", row.BrimcastHost}, {"brimcast_port", row.BrimcastPort}};
        log_->Write(ctx, logger::LvlError, reverses.error(), &fields, "unable to get brimcast reverse connections");
      } else {
        for (const auto& r : *reverses) {
          std::string id = r.ID;
          // "tavo/agent7" becomes "agent7", the form compared with the row's CN; 5 is the length
          // of "tavo/".
          if (auto tavo = id.find("tavo/"); tavo != std::string::npos) id.erase(tavo, 5);
          if (id != row.CN) continue;
          // An entry without a port cannot be reached; the agent keeps its own address.
          const auto colon = r.ProxyIPv4.rfind(':');
          if (colon == std::string::npos) break;
          const std::string host = r.ProxyIPv4.substr(0, colon);
          at.Host = host == "0.0.0.0" ? row.BrimcastHost : host;
          at.Port = r.ProxyIPv4.substr(colon + 1);
          break;
        }
      }
    }
    (*cns)[row.CN] = at.Host;
    if (self) agent = at;
  }
  // Only the broker's own host is required; a group member without one stays in the map with an
  // empty host.
  if (agent.Host.empty()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to determine check broker host"));
  }
  return TavoAddress{.Address = "https://" + toolkit::JoinHostPort(agent.Host, agent.Port),
                     .CN = info->Tavo.CN,
                     .CNs = std::move(cns),
                     .GroupName = info->Tavo.TavoGroupName};
}

}  // namespace dravik::check
