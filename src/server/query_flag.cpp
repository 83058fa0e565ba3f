/*
 * Copies out a request's decoded query parameters and tests one as a flag; matching is exact, so
 * "False" counts as on.
 */
#include "server/query_flag.h"

namespace dravik::server {

toolkit::QueryValues queryValues(const Request& r) {
  const auto& values = r.ParsedQuery();
  return values ? *values : toolkit::QueryValues{};
}

bool queryFlag(const toolkit::QueryValues& q, const std::string& name) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return false;
  const std::string& v = it->second.front();
  return !v.empty() && v != "0" && v != "false";
}

}  // namespace dravik::server
