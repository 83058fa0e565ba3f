// What follows a change of an agent's address: its selfcheck is sent to it again at the new URL,
// and the alerting system hears of the old and the new address so alerts on the old one clear.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/service.h"
#include "config/keys_mq.h"
#include "logger/log.h"
#include "mq/mq.h"
#include "toolkit/host_port.h"
#include "vantrel/reverse.h"

namespace dravik::broker {
namespace {

// Used when the record gives no port for the host that is chosen.
constexpr std::string_view kDefaultTavoPort = "43191";

// The target is the loopback address, so the agent runs this check against itself. The timeout of
// 9000 stays below the period of 10000.
constexpr std::string_view kSelfcheckDefinition =
    "<check><attributes><name>selfcheck</name><period>10000</period><timeout>9000</timeout>"
    "<module>selfcheck</module><target>127.0.0.1</target><filterset>allowall</filterset></attributes></check>";

std::string httpsURL(std::string_view host, std::string_view port) {
  return "https://" + toolkit::JoinHostPort(host, port);
}

// Builds the message for one address, such as
// {"maint":{"count":35,"tavo":"<address>","age":0,"pulse":1}} for an old one.
json::Value maintenance(int count, const std::string& tavo, int age, int pulse) {
  json::Value maint = json::Value::object();
  maint["count"] = count;
  maint["tavo"] = tavo;
  maint["age"] = age;
  maint["pulse"] = pulse;
  json::Value out = json::Value::object();
  out["maint"] = std::move(maint);
  return out;
}

mq::Message messageOf(const json::Value& body) {
  return mq::Message{.Mandatory = false, .Immediate = false, .ContentType = "application/json",
                     .Body = json::Write(body)};
}

}  // namespace

// Finds the URL at which the agent can be reached. Its own IP comes first and the external host
// second, but a usable reverse connection replaces either. The CN in the result stays the agent's
// own even when the URL leads through an aggregator.
errors::Result<Service::TavoAddress> Service::getTavoAddress(const request::Context& ctx,
                                                             const db::ProvisionBroker& r) {
  std::string port(kDefaultTavoPort);
  std::string url;
  if (r.IP && !r.IP->empty()) {
    // Each host goes with its own port: an IP without one gets 43191, even if an external port is
    // recorded.
    if (r.Port) port = std::to_string(*r.Port);
    url = httpsURL(*r.IP, port);
  }
  if (url.empty() && r.ExternalHost && !r.ExternalHost->empty()) {
    if (r.ExternalPort) port = std::to_string(*r.ExternalPort);
    url = httpsURL(*r.ExternalHost, port);
  }
  if (r.PreferReverse && !r.Brimcasts.empty()) {
    const auto pieces = brimcastPieces(r.Brimcasts.front());
    // The CN, host and port are all needed below. A shorter text fails the whole lookup, even when
    // the agent has an address of its own.
    if (pieces.size() < 3) return std::unexpected(errors::Validation("provision_broker", "brimcast", r.Brimcasts.front()));
    const std::string& aggregatorHost = pieces[1];
    auto aggregator = rec_(httpsURL(aggregatorHost, pieces[2]), pieces[0]);
    auto reverses = aggregator->BrimcastShowReverse(ctx);
    // A failed query is only logged. It then counts as an empty list of connections, so the
    // agent's own URL is kept if there is one.
    if (!reverses) {
      const logger::Data data{{"procedure", "getTavoAddress"}, {"id", r.TavoID}};
      log_->Write(ctx, logger::LvlError, reverses.error(), &data, "unable to get brimcast reverse connections");
    }
    // A connection without a usable address leaves the agent's own URL.
    if (auto end = vantrel::ReverseEndpoint(reverses ? *reverses : vantrel::Reverses{}, r.CN, aggregatorHost)) {
      url = httpsURL(end->Host, end->Port);
    }
  }
  // Reached with an empty URL when the record has neither an IP nor an external host and no
  // reverse connection was found.
  if (url.empty()) return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to determine broker host"));
  return TavoAddress{.URL = std::move(url), .CN = r.CN};
}

// Works in two steps with different weight. A selfcheck that exists but cannot be sent returns an
// error and ends the call before the message queue is told; trouble with the queue is only logged
// and the result is still success.
errors::Status Service::addressChanged(const request::Context& ctx, const db::ProvisionBroker& r,
                                       const std::string& oldAddress, const ProvisionBroker& req) {
  const json::Value pb = req.ToJSON();
  // Takes the data by value, so the procedure name is added to the line's own copy. A null error
  // writes a line without one.
  auto write = [&](unsigned level, const errors::Error* err, const char* message, logger::Data data) {
    data.emplace("procedure", "SaveProvisionBroker");
    log_->Write(ctx, level, err ? logger::ErrorArg(*err) : logger::ErrorArg(), &data, message);
  };

  auto selfcheck = db_->GetSelfcheck(ctx, nullptr, r.TavoID);
  // Without a selfcheck record there is nothing to send, so this is logged and the queue is still
  // told of the change.
  if (!selfcheck) {
    write(logger::LvlError, &selfcheck.error(), "unable to get selfcheck", {{"pb", pb}, {"tavo_id", r.TavoID}});
  } else {
    auto address = getTavoAddress(ctx, r);
    if (!address) {
      write(logger::LvlError, &address.error(), "unable to get broker host to update selfcheck",
            {{"pb", pb}, {"tavo_id", r.TavoID}});
      return std::unexpected(address.error());
    }
    const std::string account = std::to_string(selfcheck->AccountID);
    logger::Data data{{"def", std::string(kSelfcheckDefinition)}, {"uuid", selfcheck->CheckUUID}, {"account", account}};
    // Sent under the uuid of the stored check, with the account id as a name: account 12 gives
    // "account_12".
    auto submitted = rec_(address->URL, address->CN)
                         ->TavoSubmitCheck(ctx, selfcheck->CheckUUID, kSelfcheckDefinition, {"account_" + account});
    if (!submitted) {
      // The full request joins the data only on failure; the debug line for a successful update
      // goes without it.
      data.emplace("pb", pb);
      write(logger::LvlError, &submitted.error(), "unable to submit check to tavo", std::move(data));
      return std::unexpected(submitted.error());
    }
    write(logger::LvlDebug, nullptr, "updated selfcheck", std::move(data));
  }

  const std::string host = config::MQHost();
  auto client = mq_(ctx);
  if (!client) {
    write(logger::LvlError, &client.error(), "unable to connect to message queue", {{"pb", pb}, {"mq", host}});
    // The selfcheck step is already over here, so an unreachable queue does not fail the change.
    return {};
  }
  // An agent that had no address before has nothing to clear, so only the message for the new
  // address goes out.
  if (!oldAddress.empty()) {
    const json::Value msg = maintenance(35, oldAddress, 0, 1);
    // A failure here does not stop the message for the new address, which is tried on its own
    // below.
    if (auto st = (*client)->Pub(ctx, messageOf(msg)); !st) {
      write(logger::LvlError, &st.error(), "unable to publish old ip to message queue",
            {{"pb", pb}, {"mq", host}, {"msg", msg}});
    }
  }
  // Differs from the old address's message in all three numbers: count 0 instead of 35, age 10
  // instead of 0 and pulse 0 instead of 1.
  const json::Value msg = maintenance(0, r.IP.value_or(""), 10, 0);
  if (auto st = (*client)->Pub(ctx, messageOf(msg)); !st) {
    write(logger::LvlError, &st.error(), "unable to publish new ip to message queue",
          {{"pb", pb}, {"mq", host}, {"msg", msg}});
  }
  write(logger::LvlDebug, nullptr, "updated notification system", {{"mq", host}, {"msg", msg}});
  // Closed after both messages have been tried; a failed close is logged and changes nothing in
  // the result.
  if (auto st = (*client)->Close(); !st) {
    write(logger::LvlError, &st.error(), "unable to close message queue client", {{"pb", pb}, {"mq", host}});
  }
  return {};
}

}  // namespace dravik::broker
