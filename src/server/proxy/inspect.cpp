// Counters read from a node's answer.
#include "server/proxy/inspect.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "server/proxy/headers.h"
#include "toolkit/parse_number.h"

namespace dravik::server::proxy {

namespace {

using Json = nlohmann::json;

// Turns a node's answer into a list of counters, which the response hook then raises.
// InspectAnswer reads the estimate header first; for a path containing "zelk" it also parses the
// body and passes it to the PromQL or the zelk reader, as the query text decides. Both readers
// append to the same list, and a body that is not a JSON object adds nothing. Time-out messages
// are matched in lower case, so "Query Timed Out" is recognised.
bool speaksOfTimeout(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos;
}

// The body as one JSON object; none when it does not decode to one.
std::optional<Json> objectOf(std::string_view body) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line tests.
  Json value = Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool nonEmptyList(const Json& value) { return value.is_array() && !value.empty(); }

// A member that, when present and not null, must have the expected kind for the answer to decode.
template <class Test>
bool memberFits(const Json& object, const char* name, Test test) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() || test(*it);
}

void inspectPromQL(const Json& answer, std::vector<Count>& out) {
  // Both members are checked before anything is counted, so an answer with a wrongly typed "error"
  // does not count its warnings either.
  if (!memberFits(answer, "warnings", [](const Json& v) { return v.is_array(); }) ||
      !memberFits(answer, "error", [](const Json& v) { return v.is_string(); }))
    return;
  if (auto it = answer.find("warnings"); it != answer.end() && nonEmptyList(*it))
    out.push_back({"promql_warning", "promql", "operations", ""});
  if (auto it = answer.find("error"); it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
    // A time-out is counted in addition to the error: "query timed out" adds both
    // "lumbra_timeouts" and "promql_error".
    if (speaksOfTimeout(it->get<std::string>())) out.push_back({"lumbra_timeouts", "promql", "", "lumbra"});
    out.push_back({"promql_error", "promql", "operations", ""});
  }
}

void inspectZelk(const Json& answer, std::vector<Count>& out) {
  // Read before the tests on "head", so a time-out told here counts even when "head" is missing or
  // malformed.
  if (auto userError = answer.find("user_error"); userError != answer.end() && userError->is_object()) {
    auto message = userError->find("message");
    if (message != userError->end() && message->is_string() && speaksOfTimeout(message->get<std::string>()))
      out.push_back({"lumbra_timeouts", "zelk", "", "lumbra"});
  }
  auto head = answer.find("head");
  if (head == answer.end() || !head->is_object()) return;
  // Unlike the PromQL answer, "error" is a list here. A null or absent member passes, and the
  // searches below then find no list to count.
  if (!memberFits(*head, "warning", [](const Json& v) { return v.is_array(); }) ||
      !memberFits(*head, "error", [](const Json& v) { return v.is_array(); }))
    return;
  if (auto it = head->find("warning"); it != head->end() && nonEmptyList(*it))
    out.push_back({"zelk_warning", "zelk", "operations", ""});
  if (auto it = head->find("error"); it != head->end() && nonEmptyList(*it))
    out.push_back({"zelk_error", "zelk", "operations", ""});
}

}  // namespace

std::vector<Count> InspectAnswer(const Headers& header, std::string_view path, std::string_view query,
                                 std::string_view body, std::string_view operation) {
  std::vector<Count> out;
  const auto& estimate = header.Values(HeaderResultCountIsEstimate);
  // Only the first value is read, and text that does not parse as a boolean counts as false.
  if (!estimate.empty() && toolkit::ParseBool(estimate.front()).value_or(false))
    out.push_back({"lumbra_timeouts", operation.empty() ? "unknown" : std::string(operation), "", "lumbra"});

  // Other paths return before the body is parsed, so large answers of other operations cost no
  // JSON work.
  if (path.find("zelk") == std::string_view::npos) return out;
  auto answer = objectOf(body);
  if (!answer) return out;
  if (query.find("promql") != std::string_view::npos)
    inspectPromQL(*answer, out);
  else
    inspectZelk(*answer, out);
  return out;
}

}  // namespace dravik::server::proxy
