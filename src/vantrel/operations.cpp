// The admin operations of the agents and aggregators: each builds its path, sends one request
// through Do, reads the answer and turns failures into the system's errors.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "vantrel/client.h"
#include "vantrel/detail/pool.h"
#include "vantrel/mask.h"

namespace dravik::vantrel {

namespace {

// Goes in front of the swimlane bodies, because the document writers emit the root element alone.
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="utf8"?>)";

// The parts joined with "/", empty parts dropped, repeated slashes collapsed, "." and ".."
// resolved.
std::string joinPath(std::initializer_list<std::string_view> head, const Client::Parts& extra,
                     std::initializer_list<std::string_view> tail) {
  // The segments are views into the callers' strings, which must stay alive until the join below
  // has copied them. One list serves head, extra and tail, so a ".." in a later part can remove a
  // segment that an earlier part added.
  std::vector<std::string_view> segments;
  auto add = [&](std::string_view part) {
    std::size_t start = 0;
    // The bound is inclusive so that the last segment, which has no slash after it, is still
    // taken. For "a/b" the rounds yield "a" with start moving to 2, then "b" with start moving to
    // 4, which ends the loop. An empty part yields one empty segment, which is dropped.
    while (start <= part.size()) {
      std::size_t end = part.find('/', start);
      if (end == std::string_view::npos) end = part.size();
      std::string_view seg = part.substr(start, end - start);
      if (seg == "..") {
        // At the root there is nothing to remove and the ".." is ignored. Head {"checks", "show"},
        // extra {"a/../b"} and tail {"id"} give "checks/show/b/id".
        if (!segments.empty()) segments.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segments.push_back(seg);
      }
      start = end + 1;
    }
  };
  for (auto p : head) add(p);
  for (const auto& p : extra) add(p);
  for (auto p : tail) add(p);
  // The result has no leading or trailing slash, and is empty when no segment is left.
  std::string out;
  for (auto seg : segments) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// The messages of one operation: its "before", "done", failure (wrapping message and log line)
// and context lines.
struct Lines {
  // Passed to Do and to each log line, so that both name the operation alike.
  std::string_view op;
  // Becomes the message of the returned error, so it is used as it stands and takes no path.
  std::string_view failure;
  // May hold one "{}", which fill replaces with the request path; it is also the log line for an
  // answer that cannot be read as a check or filter set.
  std::string_view failureLine;
  // Logged in place of failureLine when the caller's context ended the request.
  std::string_view contextLine;
  bool agent;  // agent operations report reading failures as "unable to decode tavo xml response"
};

// These tables are initialised by position, and three of the members are texts of the same type,
// so a swapped pair would still compile. The order is op, failure, failureLine, contextLine,
// agent.
constexpr Lines kShowCheck{"TavoShowCheck", "unable to retrieve tavo check", "unable to get tavo check: {}",
                           "context terminated", true};
constexpr Lines kSubmitCheck{"TavoSubmitCheck", "unable to submit tavo check", "unable to submit tavo check: {}",
                             "unable to submit tavo check: {}", true};
constexpr Lines kTestCheck{"TavoTestCheck", "unable to submit tavo test check", "unable to submit tavo test check: {}",
                           "unable to submit tavo test check: {}", true};
constexpr Lines kDeleteCheck{"TavoDeleteCheck", "unable to delete tavo check", "unable to delete tavo check: {}",
                             "unable to delete tavo check: {}", true};
constexpr Lines kShowFilter{"TavoShowFilter", "unable to get tavo check filters",
                            "unable to get tavo check filters: {}", "unable to get tavo check filters: {}", true};
constexpr Lines kSubmitFilter{"TavoSubmitFilter", "unable to submit tavo check filters",
                              "unable to submit tavo check filters: {}", "unable to submit tavo check filters: {}", true};
constexpr Lines kDeleteFilter{"TavoDeleteFilter", "unable to delete tavo check filters",
                              "unable to delete tavo check filters: {}", "unable to delete tavo check filters: {}", true};
constexpr Lines kShowTavos{"BrimcastShowTavos", "unable to retrieve brimcast tavos", "unable to retrieve brimcast tavos",
                           "context terminated", false};
constexpr Lines kShowReverse{"BrimcastShowReverse", "unable to retrieve brimcast reverse connections",
                             "unable to retrieve brimcast reverse connections", "context terminated", false};
constexpr Lines kGetSwimlane{"SwimlaneGetConfig", "unable to retrieve swimlane config",
                             "unable to retrieve swimlane config", "context terminated", false};
constexpr Lines kAddCluster{"SwimlaneAddTolvarCluster", "unable to add tolvar cluster", "unable to add tolvar cluster",
                            "context terminated", false};
constexpr Lines kDeleteCluster{"SwimlaneDeleteTolvarCluster", "unable to delete tolvar cluster",
                               "unable to delete tolvar cluster", "context terminated", false};
constexpr Lines kAddClusterMap{"SwimlaneAddTolvarClusterMap", "unable to add cluster account map",
                               "unable to add cluster account map", "context terminated", false};

// Lines with and without a place for the path go through the same call: "unable to get tavo check:
// {}" with path "checks/show/x" ends in that path, while "context terminated" comes back
// unchanged. fmt::runtime is needed because the line is not a compile-time constant. A line that
// has "{}" must not hold other single braces, or fmt throws.
std::string fill(std::string_view line, std::string_view path) {
  if (line.find("{}") == std::string_view::npos) return std::string(line);
  return fmt::format(fmt::runtime(line), path);
}

// Keeps the parser's error as the cause and files it under ErrInvalidValue, which sets an
// unreadable answer apart from a failed request, filed under ErrVantrel.
errors::Error decodeFailure(const errors::Error& cause, const Lines& lines) {
  return errors::Wrap(cause, errors::ErrInvalidValue,
                      lines.agent ? "unable to decode tavo xml response" : "unable to decode xml response");
}

// Used where an answer must carry a document: checks and submitted filter sets. The brimcast and
// swimlane readers take an empty answer as an empty result instead.
errors::Error emptyAnswer() {
  return errors::New(errors::ErrVantrel, "tavo returned status ok but empty response");
}

// Builds the text for the "received" log line. The string starts as "[", so a size above 1 means
// an entry is already there and a space is due. Doubled braces are fmt's escape for a literal
// brace: two entries give "[{CN:a State:x} {CN:b State:y}]".
std::string describe(const Tavos& tavos) {
  std::string out = "[";
  for (const auto& t : tavos) out += (out.size() > 1 ? " " : "") + fmt::format("{{CN:{} State:{}}}", t.CN, t.State);
  return out + "]";
}
std::string describe(const Reverses& reverses) {
  std::string out = "[";
  for (const auto& r : reverses)
    out += (out.size() > 1 ? " " : "") + fmt::format("{{ID:{} ProxyIPv4:{}}}", r.ID, r.ProxyIPv4);
  return out + "]";
}
// Entries follow one another without a separator here, unlike in the two lists above; an empty
// config gives "{Hosts:[] AccountMap:[]}".
std::string describe(const SwimlaneConfig& config) {
  std::string out = "{Hosts:[";
  for (const auto& h : config.Hosts) out += fmt::format("{{Host:{} ClusterID:{}}}", h.Host, h.ClusterID);
  out += "] AccountMap:[";
  for (const auto& m : config.AccountMap) out += fmt::format("{{AccountID:{} ClusterID:{}}}", m.AccountID, m.ClusterID);
  return out + "]}";
}

}  // namespace

// Sends one request of an operation; a failure comes back logged and wrapped with the operation's
// message, or as the context's error when the caller's context has ended.
namespace detail {

errors::Result<std::string> send(Client& c, const request::Context& ctx, const Lines& lines, std::string_view method,
                                 const std::string& path, std::string_view body, const std::string& before) {
  // The caller prepares this line, since some operations add a masked body to it or leave the path
  // out.
  c.logf(ctx, lines.op, nullptr, before);
  auto bytes = c.Do(ctx, lines.op, method, path, body);
  // Success is not logged here: the answer may still prove unreadable, so the "done" line is left
  // to the caller.
  if (bytes) return bytes;
  // Both tests are needed. The context may have ended just after the agent gave a real failure,
  // which should still be reported as such; and an error may speak of a deadline while the
  // caller's own context is still running.
  if (errors::Context(ctx) && IsContextFailure(bytes.error())) {
    c.logf(ctx, lines.op, &bytes.error(), fill(lines.contextLine, path));
    // The log gets the transport's error, but the caller gets the context's own, without the
    // operation's message around it.
    return std::unexpected(*errors::Context(ctx));
  }
  errors::Error err = errors::Wrap(bytes.error(), errors::ErrVantrel, std::string(lines.failure));
  c.logf(ctx, lines.op, &err, fill(lines.failureLine, path));
  return std::unexpected(std::move(err));
}

}  // namespace detail

// Hands the answer back as raw text, neither parsed nor checked for being empty. It calls Do
// directly, so an error is passed on without an operation message, and no "before" or "done" line
// is written here.
errors::Result<std::string> Client::TavoGetConfig(const request::Context& ctx, const Parts& extra) {
  return Do(ctx, "TavoGetConfig", "GET", joinPath({"config"}, extra, {}), "");
}

namespace {

// The shared second half of the three operations that answer with a check. It takes the answer by
// value so that the text can end up inside the result without another copy. Both failures are
// logged with the operation's failureLine, so a caller must not log them again.
errors::Result<Check> readCheck(Client& c, const request::Context& ctx, const Lines& lines, const std::string& path,
                                std::string bytes, std::string_view doneLine) {
  if (bytes.empty()) {
    errors::Error err = emptyAnswer();
    c.logf(ctx, lines.op, &err, fill(lines.failureLine, path));
    return std::unexpected(std::move(err));
  }
  auto check = ReadCheck(bytes);
  if (!check) {
    errors::Error err = decodeFailure(check.error(), lines);
    c.logf(ctx, lines.op, &err, fill(lines.failureLine, path));
    return std::unexpected(std::move(err));
  }
  // The check keeps the answer's exact text beside the parsed fields. The move has to come after
  // ReadCheck, which reads from the same string.
  check->CheckXML = std::move(bytes);
  c.logf(ctx, lines.op, nullptr, fill(doneLine, path));
  return check;
}

}  // namespace

errors::Result<Check> Client::TavoShowCheck(const request::Context& ctx, std::string_view checkUUID,
                                            const Parts& extra) {
  // The identifier is the tail, so extra parts land between the verb and it: extra {"a"} and
  // identifier "x" give "checks/show/a/x".
  std::string path = joinPath({"checks", "show"}, extra, {checkUUID});
  auto bytes = detail::send(*this, ctx, kShowCheck, "GET", path, "", fmt::format("getting tavo check: {}", path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return readCheck(*this, ctx, kShowCheck, path, std::move(*bytes), "tavo check received: {}");
}

errors::Result<Check> Client::TavoSubmitCheck(const request::Context& ctx, std::string_view checkUUID,
                                              std::string_view definition, const Parts& extra) {
  // Does not go through detail::send, because a 404 has to be recognised before the failure is
  // logged and wrapped with the general message.
  std::string path = joinPath({"checks", "set"}, extra, {checkUUID});
  // Masking touches the log text alone; the request below carries the definition as given.
  logf(ctx, kSubmitCheck.op, nullptr,
       fmt::format("submitting tavo check: {} {}", path, MaskXMLSecrets(definition)));
  auto bytes = Do(ctx, kSubmitCheck.op, "PUT", path, definition);
  if (!bytes) {
    // The agent, or where it sent the submission, does not know the check: callers rely on this
    // code whatever the agent's words.
    if (bytes.error().Status == 404) {
      return std::unexpected(errors::New(errors::ErrNotFound, "broker returned not found after check submit redirect"));
    }
    // The same handling as in detail::send, reached once a 404 has been ruled out.
    if (errors::Context(ctx) && detail::IsContextFailure(bytes.error())) {
      logf(ctx, kSubmitCheck.op, &bytes.error(), fill(kSubmitCheck.contextLine, path));
      return std::unexpected(*errors::Context(ctx));
    }
    errors::Error err = errors::Wrap(bytes.error(), errors::ErrVantrel, std::string(kSubmitCheck.failure));
    logf(ctx, kSubmitCheck.op, &err, fill(kSubmitCheck.failureLine, path));
    return std::unexpected(std::move(err));
  }
  return readCheck(*this, ctx, kSubmitCheck, path, std::move(*bytes), "tavo check submitted: {}");
}

errors::Result<Check> Client::TavoTestCheck(const request::Context& ctx, std::string_view definition,
                                            const Parts& extra) {
  std::string path = joinPath({"checks", "test"}, extra, {});
  // The definition travels in the body and no identifier goes into the path, so the tail is empty.
  // A 404 gets no special treatment here and is wrapped like other failures.
  auto bytes = detail::send(*this, ctx, kTestCheck, "POST", path, definition,
                            fmt::format("submitting tavo test check: {} {}", path, MaskXMLSecrets(definition)));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return readCheck(*this, ctx, kTestCheck, path, std::move(*bytes), "tavo test check submitted: {}");
}

errors::Status Client::TavoDeleteCheck(const request::Context& ctx, std::string_view checkUUID, const Parts& extra) {
  std::string path = joinPath({"checks", "delete"}, extra, {checkUUID});
  auto bytes = detail::send(*this, ctx, kDeleteCheck, "DELETE", path, "", fmt::format("deleting tavo check: {}", path));
  // Success depends on the request alone: the answer's body is not looked at, so an empty one is
  // fine.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  logf(ctx, kDeleteCheck.op, nullptr, fmt::format("tavo check deleted: {}", path));
  return {};
}

errors::Result<Filterset> Client::TavoShowFilter(const request::Context& ctx, std::string_view id,
                                                 const Parts& extra) {
  // An id is placed last here too, after extra parts, and with no "qorvanta" segment as in the
  // submit path.
  std::string path = joinPath({"filters", "show"}, extra, {id});
  auto bytes =
      detail::send(*this, ctx, kShowFilter, "GET", path, "", fmt::format("getting tavo check filters: {}", path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // An empty answer is read all the same, and so fails.
  auto set = ReadFilterset(*bytes);
  if (!set) {
    errors::Error err = decodeFailure(set.error(), kShowFilter);
    logf(ctx, kShowFilter.op, &err, fill(kShowFilter.failureLine, path));
    return std::unexpected(std::move(err));
  }
  logf(ctx, kShowFilter.op, nullptr, fmt::format("tavo check filters received: {}", path));
  return set;
}

// Submits a filter set and returns it as the agent reports it. There are two ways to succeed: the
// PUT answers with the set, or it ends in a 404 and the set is then read back with TavoShowFilter.
// It avoids detail::send because that would log and wrap the 404 as a failure first.
errors::Result<Filterset> Client::TavoSubmitFilter(const request::Context& ctx, std::string_view name,
                                                   std::string_view definition, const Parts& extra) {
  std::string path = joinPath({"filters", "set", "qorvanta"}, extra, {name});
  logf(ctx, kSubmitFilter.op, nullptr,
       fmt::format("submitting tavo check filters: {} {}", path, MaskXMLSecrets(definition)));
  auto bytes = Do(ctx, kSubmitFilter.op, "PUT", path, definition);
  if (!bytes && bytes.error().Status == 404) {
    // The agent took the set elsewhere: it counts as submitted once the agent shows it.
    errors::Error submitFailure = errors::Wrap(bytes.error(), errors::ErrVantrel, std::string(kSubmitFilter.failure));
    // Left by a return in either case: the set is shown, or showing it fails with something other
    // than a 404. There is no limit on the number of rounds here, so a set that stays unknown
    // keeps the loop asking.
    while (true) {
      // Runs as a full operation, so a round that finds nothing writes its own "before" and
      // failure lines under TavoShowFilter.
      auto shown = TavoShowFilter(ctx, name);
      if (shown) {
        logf(ctx, kSubmitFilter.op, nullptr, fmt::format("tavo check filters submitted: {}", path));
        return shown;
      }
      errors::Error showFailure = shown.error();
      // A failure that already carries a code name is passed on as it is; one without is wrapped
      // so that it says at which step it arose.
      if (showFailure.CodeName.empty()) {
        showFailure = errors::Wrap(showFailure, errors::ErrVantrel,
                                   "unable to get submitted tavo check filters after redirect");
      }
      if (showFailure.Status == 404) {
        // Still unknown to the agent: the pause keeps the loop from flooding it with requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Replaces the error's list of causes, so the caller learns why the set could not be shown
      // and not just that the PUT got a 404.
      submitFailure.Errors = {std::make_shared<const errors::Error>(std::move(showFailure))};
      logf(ctx, kSubmitFilter.op, &submitFailure, fill(kSubmitFilter.failureLine, path));
      return std::unexpected(std::move(submitFailure));
    }
  }
  // A 404 does not get this far, since the loop above returns in each of its exits. What remains
  // is handled as in detail::send.
  if (!bytes) {
    if (errors::Context(ctx) && detail::IsContextFailure(bytes.error())) {
      logf(ctx, kSubmitFilter.op, &bytes.error(), fill(kSubmitFilter.contextLine, path));
      return std::unexpected(*errors::Context(ctx));
    }
    errors::Error err = errors::Wrap(bytes.error(), errors::ErrVantrel, std::string(kSubmitFilter.failure));
    logf(ctx, kSubmitFilter.op, &err, fill(kSubmitFilter.failureLine, path));
    return std::unexpected(std::move(err));
  }
  // Tested before parsing so that an empty answer is named as such; TavoShowFilter lets the parser
  // fail on it instead.
  if (bytes->empty()) {
    errors::Error err = emptyAnswer();
    logf(ctx, kSubmitFilter.op, &err, fill(kSubmitFilter.failureLine, path));
    return std::unexpected(std::move(err));
  }
  auto set = ReadFilterset(*bytes);
  if (!set) {
    errors::Error err = decodeFailure(set.error(), kSubmitFilter);
    logf(ctx, kSubmitFilter.op, &err, fill(kSubmitFilter.failureLine, path));
    return std::unexpected(std::move(err));
  }
  logf(ctx, kSubmitFilter.op, nullptr, fmt::format("tavo check filters submitted: {}", path));
  return set;
}

// As with checks, the answer's body is ignored and the request's outcome decides.
errors::Status Client::TavoDeleteFilter(const request::Context& ctx, std::string_view id, const Parts& extra) {
  std::string path = joinPath({"filters", "delete"}, extra, {id});
  auto bytes =
      detail::send(*this, ctx, kDeleteFilter, "DELETE", path, "", fmt::format("deleting tavo check filters: {}", path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  logf(ctx, kDeleteFilter.op, nullptr, fmt::format("tavo check filters deleted: {}", path));
  return {};
}

errors::Result<Tavos> Client::BrimcastShowTavos(const request::Context& ctx) {
  const std::string path = "tavos/show";
  auto bytes = detail::send(*this, ctx, kShowTavos, "GET", path, "", fmt::format("retreiving brimcast tavos: {}", path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Nothing connected is a valid state, so an empty body is an empty list and not an error. This
  // way out skips the "received" line.
  if (bytes->empty()) return Tavos{};
  auto list = ReadTavos(*bytes);
  if (!list) {
    errors::Error err = decodeFailure(list.error(), kShowTavos);
    // The log line is fixed for the aggregator operations; the operation is told by its op name,
    // and the cause by the error logged with it.
    logf(ctx, kShowTavos.op, &err, "unable to decode response");
    return std::unexpected(std::move(err));
  }
  logf(ctx, kShowTavos.op, nullptr, fmt::format("brimcast tavos received: {} {}", path, describe(*list)));
  return list;
}

errors::Result<Reverses> Client::BrimcastShowReverse(const request::Context& ctx) {
  const std::string path = "reverse/show";
  auto bytes = detail::send(*this, ctx, kShowReverse, "GET", path, "",
                            fmt::format("retreiving brimcast reverse connections: {}", path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // An empty body means no reverse connections, and is returned before the parser could reject it.
  if (bytes->empty()) return Reverses{};
  auto list = ReadReverses(*bytes);
  if (!list) {
    errors::Error err = decodeFailure(list.error(), kShowReverse);
    logf(ctx, kShowReverse.op, &err, "unable to decode response");
    return std::unexpected(std::move(err));
  }
  logf(ctx, kShowReverse.op, nullptr,
       fmt::format("brimcast reverse conections received: {} {}", path, describe(*list)));
  return list;
}

errors::Result<SwimlaneConfig> Client::SwimlaneGetConfig(const request::Context& ctx) {
  // joinPath would collapse the doubled slash, so the path is spelled out here.
  const std::string path = "config/tolvar//swimlane";  // sent as written
  auto bytes = detail::send(*this, ctx, kGetSwimlane, "GET", path, "", "requesting swimlane config");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Nothing configured yet reads as a config without hosts or account mappings.
  if (bytes->empty()) return SwimlaneConfig{};
  auto config = ReadSwimlaneConfig(*bytes);
  if (!config) {
    errors::Error err = decodeFailure(config.error(), kGetSwimlane);
    logf(ctx, kGetSwimlane.op, &err, "unable to decode response");
    return std::unexpected(std::move(err));
  }
  logf(ctx, kGetSwimlane.op, nullptr, fmt::format("config received: {}", describe(*config)));
  return config;
}

namespace {

// The declaration and the document, or the failure to build them (logged; nothing is sent).
errors::Result<std::string> payload(Client& c, const request::Context& ctx, std::string_view op,
                                    const errors::Result<std::string>& document) {
  // The writers fail on text that XML cannot carry, such as a control character in a host name.
  // Stopping here keeps half a document from reaching the aggregator.
  if (!document) {
    errors::Error err = errors::Wrap(document.error(), errors::ErrInvalidValue, "unable to encode xml payload");
    c.logf(ctx, op, &err, "payload error");
    return std::unexpected(std::move(err));
  }
  return std::string(kDeclaration) + *document;
}

}  // namespace

errors::Status Client::SwimlaneAddTolvarCluster(const request::Context& ctx, std::int32_t clusterID,
                                                const std::vector<std::string>& hosts) {
  // Refused before anything is sent. Zero has to be kept out because the writer takes a zero
  // ClusterID as absent and would leave the attribute off.
  if (clusterID <= 0) return std::unexpected(errors::Validation("tolvar_cluster", "cluster_id", clusterID));
  std::string path = "module/qorvanta_swimlane/cluster/" + std::to_string(clusterID);
  TolvarCluster doc;
  // Each host repeats the cluster's number: cluster 7 with host "a" is written as <bootstrap
  // host="a" cluster="7"></bootstrap> inside <tolvar>. With no hosts the body is
  // <tolvar></tolvar>, the same one SwimlaneDeleteTolvarCluster sends.
  for (const auto& h : hosts) doc.Hosts.push_back({h, clusterID});
  auto body = payload(*this, ctx, kAddCluster.op, WriteTolvarCluster(doc));
  if (!body) return std::unexpected(std::move(body.error()));
  auto bytes = detail::send(*this, ctx, kAddCluster, "POST", path, *body,
                            fmt::format("adding tolvar cluster: {} {}", path, *body));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  logf(ctx, kAddCluster.op, nullptr, fmt::format("tolvar cluster added: {}", path));
  return {};
}

errors::Status Client::SwimlaneDeleteTolvarCluster(const request::Context& ctx, std::int32_t clusterID) {
  // The number goes into the path, so the same range applies as when adding.
  if (clusterID <= 0) return std::unexpected(errors::Validation("tolvar_cluster", "cluster_id", clusterID));
  std::string path = "module/qorvanta_swimlane/cluster/" + std::to_string(clusterID);
  // The aggregator's module takes an empty cluster as removal.
  std::string body = std::string(kDeclaration) + "<tolvar></tolvar>";
  auto bytes = detail::send(*this, ctx, kDeleteCluster, "POST", path, body, fmt::format("deleting tolvar cluster: {}", path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  logf(ctx, kDeleteCluster.op, nullptr, fmt::format("tolvar cluster deleted: {}", path));
  return {};
}

errors::Status Client::SwimlaneAddTolvarClusterMap(const request::Context& ctx,
                                                   const std::map<std::int32_t, std::int32_t>& accountMap) {
  // An empty map is refused instead of being sent as a document without entries.
  if (accountMap.empty()) return std::unexpected(errors::Validation("tolvar_cluster", "account_map", "map[]"));
  const std::string path = "module/qorvanta_swimlane/map";
  TolvarClusterMap doc;
  // std::map yields unique accounts in ascending order, so equal maps give equal bodies. The
  // numbers are not range-checked: {1: 5, 2: 0} gives <map account="1" cluster="5"></map><map
  // account="2"></map>, as the writer drops a zero cluster.
  for (const auto& [account, cluster] : accountMap) doc.AccountMap.push_back({account, cluster});
  auto body = payload(*this, ctx, kAddClusterMap.op, WriteTolvarClusterMap(doc));
  if (!body) return std::unexpected(std::move(body.error()));
  auto bytes = detail::send(*this, ctx, kAddClusterMap, "POST", path, *body,
                            fmt::format("adding cluster account map: {} {}", path, *body));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  logf(ctx, kAddClusterMap.op, nullptr, fmt::format("added cluster account map: {}", path));
  return {};
}

}  // namespace dravik::vantrel
