// The ZELK route: an account's ZELK query through the gateway, answered in the DF1 form or, on
// request, the DF4 form.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/service.h"
#include "server/resource_path.h"
#include "server/routes/data.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// The query string was read once already; it is read again only when a parameter can be called
// "format": one named so in plain text, or one whose name holds an escape (escaped values name
// nothing).
bool namesFormat(std::string_view query) {
  if (query.find("format") != std::string_view::npos) return true;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')).find('%') != std::string_view::npos) return true;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return false;
}

void GetZELK(Server& s, ResponseWriter& w, Request& r, std::optional<data::ZELKQuery> read) {
  auto svc = resourceService(s, getDataService, "data");
  if (!svc) return s.RespondError(svc.error(), w, r);
  bool cached = false;
  auto result = (*svc)->GetZELK(r.Ctx, r.RawQuery, cached, std::move(read));
  if (!result) return s.RespondError(result.error(), w, r);
  if (!*result) {
    if (cached) w.Header().Set("X-Qorvanta-Cached-Result", "true");
    return writeJSONAnswer(s, w, r, 200, json::Value::array());
  }
  std::string format = namesFormat(r.RawQuery) ? r.QueryValue("format") : std::string();
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (format == "DF4") {
    auto df4 = (*result)->ToJSON();
    if (!df4) return s.RespondError(df4.error(), w, r);
    if (cached) w.Header().Set("X-Qorvanta-Cached-Result", "true");
    return writeJSONAnswer(s, w, r, 200, *df4);
  }
  std::string df1;
  (*result)->AppendAPIFormat(df1);
  if (cached) w.Header().Set("X-Qorvanta-Cached-Result", "true");
  writeJSONText(s, w, r, 200, std::move(df1));
}

}  // namespace

void Server::ZELKHandler(ResponseWriter& w, Request& r) {
  if (r.Method != "GET" || (r.Path != "/zelk" && r.Path != "/zelk/")) return NotFoundHandler(w, r);
  // The query string read for the entry's key serves the route too: one text reads the same every
  // time. A text that does not read is left to the route, which reports it.
  std::optional<data::ZELKQuery> read;
  const ResultReadAhead ahead(r, [&r, &read](std::int32_t accountID) -> std::optional<std::string> {
    if (!read) {
      auto q = data::readZELKQuery(r.RawQuery);
      if (!q) return std::nullopt;
      read = std::move(*q);
    }
    return data::ZELKResultKey(*read, accountID, std::chrono::system_clock::now());
  });
  makeHandler("zelk", r.Method, true, true, [this, &read](ResponseWriter& w2, Request& r2) {
    std::optional<data::ZELKQuery> handed;
    handed.swap(read);  // a later key reads the text again instead of a moved-from record
    GetZELK(*this, w2, r2, std::move(handed));
  })(w, r);
}

}  // namespace dravik::server
