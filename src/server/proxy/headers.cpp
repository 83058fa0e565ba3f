// Header rules of the time-series proxy.
#include "server/proxy/headers.h"

#include <array>
#include <vector>

#include "toolkit/duration.h"

namespace dravik::server::proxy {

namespace {

// Works out the limits sent to a node and edits header sets in place. The rewrite hook drops the
// credentials and sets the advisory limit and time-out; ServeHTTP then removes the hop-by-hop
// fields, appends the caller's address, and later removes the hop-by-hop fields of the node's
// answer too. No state is kept between calls.
constexpr std::int64_t maxAdvisoryLimit = 10000;

constexpr std::array<std::string_view, 9> hopByHop{"Connection",          "Proxy-Connection", "Keep-Alive",
                                                   "Proxy-Authenticate",  "Proxy-Authorization", "Te",
                                                   "Trailer",             "Transfer-Encoding",   "Upgrade"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign is empty by now and is refused. Eighteen digits stay below 10^18, so the sum below
  // cannot overflow 64 bits.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string AdvisoryLimit(const Headers& header) {
  const auto& values = header.Values(HeaderAdvisoryLimit);
  if (!values.empty()) {
    auto limit = decimal(values.front());
    // The number is written out afresh instead of passing the caller's text on: "+0050" is sent as
    // "50", while "0" and "10001" fall through to the maximum.
    if (limit && *limit >= 1 && *limit <= maxAdvisoryLimit) return std::to_string(*limit);
  }
  return std::to_string(maxAdvisoryLimit);
}

std::string TolvarTimeout(const Headers& header, std::chrono::nanoseconds lumbraTimeout) {
  const auto& values = header.Values(HeaderTolvarTimeout);
  if (!values.empty()) {
    auto asked = toolkit::ParseDuration(values.front());
    if (asked && *asked < lumbraTimeout) return toolkit::FormatDuration(*asked);
  }
  // A time-out of 30 s gives 29 s. At one second or less the subtraction would reach zero or
  // below, so the value is kept whole.
  auto fallback = lumbraTimeout > std::chrono::seconds(1) ? lumbraTimeout - std::chrono::seconds(1) : lumbraTimeout;
  return toolkit::FormatDuration(fallback);
}

void RemoveCredentials(Headers& header) {
  header.Del("X-Qorvanta-Auth-Token");
  header.Del("Authorization");
  header.Del("Cookie");
  // A share id reads the account's data on the share paths: a credential like the rest.
  header.Del("X-Qorvanta-Share-Id");
}

void RemoveHopByHop(Headers& header) {
  // The names are copied before anything is deleted, because the views point into the "Connection"
  // values and that field is itself removed below.
  std::vector<std::string> named;
  for (const auto& value : header.Values("Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Without a further comma, find returns npos and substr takes the whole remainder. "close, ,
      // X-A" yields "close" and "X-A"; the blank entry is skipped.
      auto name = trim(rest.substr(0, comma));
      if (!name.empty()) named.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : named) header.Del(name);
  for (auto name : hopByHop) header.Del(name);
}

void AppendForwardedFor(Headers& header, std::string_view remoteAddr) {
  std::string_view ip = remoteAddr;
  if (ip.starts_with('[')) {
    auto close = ip.find(']');
    ip = close == std::string_view::npos ? ip.substr(1) : ip.substr(1, close - 1);
  } else if (auto colon = ip.rfind(':'); colon != std::string_view::npos && ip.find(':') == colon) {
    ip = ip.substr(0, colon);
  }
  if (ip.empty()) return;
  // Several fields are folded into one list, since Set leaves a single value: "a" and "b" with
  // caller "c" become "a, b, c".
  std::string prior;
  for (const auto& value : header.Values("X-Forwarded-For")) {
    if (!prior.empty()) prior += ", ";
    prior += value;
  }
  header.Set("X-Forwarded-For", prior.empty() ? std::string(ip) : prior + ", " + std::string(ip));
}

}  // namespace dravik::server::proxy
