// Tag searches and check tags.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/tags.h"
#include "toolkit/parse_number.h"
#include "toolkit/url_query.h"
#include "toolkit/uuid.h"

namespace tolvarkit {
namespace {

using dravik::toolkit::QueryEscape;

// Turns a parse failure into the client's own error type. The check tag calls run it before they
// choose a node, so a malformed id never reaches a request path.
Status checkUUID(std::string_view uuid) {
  auto parsed = dravik::toolkit::ParseUUID(uuid);
  if (!parsed) return Fail(Error::Wrap("invalid check uuid", Error(parsed.error().message)));
  return {};
}

// The window bound as sent: the text when set, else the time unless it is the epoch's second.
std::string windowBound(const std::string& text, std::chrono::sys_time<std::chrono::nanoseconds> time) {
  // Text given by the caller takes precedence over the time and is escaped, since it goes straight
  // into the query string.
  if (!text.empty()) return QueryEscape(text);
  // Floor rounds downwards, so half a second after the epoch gives 0 and counts as unset, while
  // half a second before it gives -1 and is sent.
  if (std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count() == 0) return {};
  return formatTimestamp(time);
}

// Reads an answer that should be a JSON list of strings, passing on a request error first. A null
// body gives an empty list, a null entry an empty string, and an entry of another kind fails the
// whole answer, so no partial list is returned.
Result<std::vector<std::string>> decodeTexts(const RequestResult& r) {
  if (r.Err) return Fail(*r.Err);
  auto v = decodeJSON(r.Body);
  if (!v) return Fail(Error::Wrap("unable to decode Lumbra response", v.error()));
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (v->is_array()) {
    bool ok = true;
    for (const auto& e : *v) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else if (e.is_null()) {
        // Keeps the entry's position in the list instead of dropping it.
        out.emplace_back();
      } else {
        ok = false;
      }
    }
    if (ok) return out;
  }
  return Fail(Error::Wrap("unable to decode Lumbra response",
                          Error("failed to decode JSON: json: cannot unmarshal " + std::string(v->type_name()) +
                                " into a value of type []string")));
}

}  // namespace

// Builds the query from the options, then reads the answer in one of two shapes. With CountOnly
// set, the body is decoded as a complete result; otherwise it is a list of items, and the total
// and the estimate flag come from response headers. Null options behave like default ones.
Result<FindTagsResult> TolvarClient::FindTagsContext(const Context& ctx, std::int64_t accountID, std::string_view query,
                                                     const FindTagsOptions* options, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  // Must live as long as the reference o, which binds to it when the caller passes no options.
  const FindTagsOptions none;
  const FindTagsOptions& o = options ? *options : none;
  std::string path = fmt::format("/find/{}/tags?query={}", accountID, QueryEscape(query));
  // An empty bound leaves its parameter out altogether, so a search may be open at either end.
  if (auto start = windowBound(o.StartStr, o.Start); !start.empty()) path += "&activity_start_secs=" + start;
  if (auto end = windowBound(o.EndStr, o.End); !end.empty()) path += "&activity_end_secs=" + end;
  path += fmt::format("&activity={}&latest={}", o.Activity, o.Latest);
  if (o.CountOnly != 0) path += fmt::format("&count_only={}", o.CountOnly);
  Headers headers;
  // The limit travels as a header, not in the query. Zero means none, and then no header map is
  // passed on at all.
  if (o.Limit != 0) SetHeader(headers, "X-Tolvar-Advisory-Limit", std::to_string(o.Limit));

  RequestResult r = DoRequestContext(ctx, node, "GET", path, std::nullopt, o.Limit != 0 ? &headers : nullptr);
  if (r.Err) return Fail(*r.Err);
  if (o.CountOnly != 0) return decodeFindTagsResult(r.Body);
  auto items = decodeFindTagsItems(r.Body);
  if (!items) return Fail(items.error());
  FindTagsResult result;
  result.Items = std::move(*items);
  // The fallback total is the number of items received. A count header that parses replaces it: 10
  // items with a header of 250 give a Count of 250, while an unreadable header leaves 10.
  result.Count = static_cast<std::int64_t>(result.Items.size());
  if (auto it = r.Header.find("X-Tolvar-Search-Result-Count"); it != r.Header.end() && !it->second.empty()) {
    if (auto n = dravik::toolkit::ParseDecimalInt64(it->second.front())) result.Count = *n;
  }
  if (auto it = r.Header.find("X-Tolvar-Search-Result-Count-Is-Estimate"); it != r.Header.end() && !it->second.empty()) {
    if (auto b = dravik::toolkit::ParseBool(it->second.front())) result.Estimate = *b;
  }
  return result;
}

Result<FindTagsResult> TolvarClient::FindTags(std::int64_t accountID, std::string_view query,
                                              const FindTagsOptions* options, const Nodes& nodes) {
  return FindTagsContext(Context(), accountID, query, options, nodes);
}

// A failed request needs no check here, because decodeTexts looks at the result's error before the
// body.
Result<std::vector<std::string>> TolvarClient::FindTagCatsContext(const Context& ctx, std::int64_t accountID,
                                                                  std::string_view query, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  return decodeTexts(
      DoRequestContext(ctx, node, "GET", fmt::format("/find/{}/tag_cats?query={}", accountID, QueryEscape(query))));
}

Result<std::vector<std::string>> TolvarClient::FindTagCats(std::int64_t accountID, std::string_view query,
                                                           const Nodes& nodes) {
  return FindTagCatsContext(Context(), accountID, query, nodes);
}

// Query and category are escaped separately, so an ampersand inside either cannot start a new
// parameter.
Result<std::vector<std::string>> TolvarClient::FindTagValsContext(const Context& ctx, std::int64_t accountID,
                                                                  std::string_view query, std::string_view category,
                                                                  const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  return decodeTexts(DoRequestContext(
      ctx, node, "GET",
      fmt::format("/find/{}/tag_vals?query={}&category={}", accountID, QueryEscape(query), QueryEscape(category))));
}

Result<std::vector<std::string>> TolvarClient::FindTagVals(std::int64_t accountID, std::string_view query,
                                                           std::string_view category, const Nodes& nodes) {
  return FindTagValsContext(Context(), accountID, query, category, nodes);
}

// Decodes an object that maps keys to tag lists. A null body gives an empty map, and one value of
// the wrong kind fails the whole answer.
Result<CheckTags> TolvarClient::GetCheckTagsContext(const Context& ctx, std::string_view uuid, const Nodes& nodes) {
  if (auto s = checkUUID(uuid); !s) return Fail(s.error());
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  RequestResult r = DoRequestContext(ctx, node, "GET", "/meta/check/tag/" + std::string(uuid));
  if (r.Err) return Fail(*r.Err);
  auto v = decodeJSON(r.Body);
  if (!v) return Fail(Error::Wrap("unable to decode Lumbra response", v.error()));
  CheckTags out;
  if (v->is_null()) return out;
  auto bad = [&] {
    return Fail(Error::Wrap("unable to decode Lumbra response",
                            Error("failed to decode JSON: json: cannot unmarshal into a value of type CheckTags")));
  };
  if (!v->is_object()) return bad();
  for (const auto& [key, list] : v->items()) {
    // The entry is created before the list is looked at, so a key with a null list stays in the
    // map with no tags. UpdateCheckTagsContext relies on this to tell a check without tags from an
    // absent one.
    std::vector<std::string>& tags = out[key];
    if (list.is_null()) continue;
    if (!list.is_array()) return bad();
    for (const auto& t : list) {
      if (!t.is_string() && !t.is_null()) return bad();
      tags.push_back(t.is_string() ? t.get<std::string>() : std::string());
    }
  }
  return out;
}

Result<CheckTags> TolvarClient::GetCheckTags(std::string_view uuid, const Nodes& nodes) {
  return GetCheckTagsContext(Context(), uuid, nodes);
}

// Success means a 200 answer; the body is not read.
Status TolvarClient::DeleteCheckTagsContext(const Context& ctx, std::string_view uuid, const Nodes& nodes) {
  if (auto s = checkUUID(uuid); !s) return s;
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  RequestResult r = DoRequestContext(ctx, node, "DELETE", "/meta/check/tag/" + std::string(uuid));
  if (r.Err) return Fail(*r.Err);
  return {};
}

Status TolvarClient::DeleteCheckTags(std::string_view uuid, const Nodes& nodes) {
  return DeleteCheckTagsContext(Context(), uuid, nodes);
}

// Replaces a check's tags by reading the current ones and posting the difference. The result is
// the number of tags sent, added plus removed, not the number that really changed on the server.
Result<std::int64_t> TolvarClient::UpdateCheckTagsContext(const Context& ctx, std::string_view uuid,
                                                          const std::vector<std::string>& tags, const Nodes& nodes) {
  if (auto s = checkUUID(uuid); !s) return Fail(s.error());
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  // Passing the node chosen above makes it the first one tried for the read, as it is for the
  // later post.
  auto existing = GetCheckTagsContext(ctx, uuid, {node});
  if (!existing) return Fail(existing.error());
  // The entry is looked up by the uuid text exactly as passed in. Without one the update fails,
  // even when the new list is empty.
  auto found = existing->find(std::string(uuid));
  if (found == existing->end()) return Fail(fmt::format("failed to retrieve existing check tags: {}", uuid));
  // An empty list means removing the check's tags, which has its own request. No difference is
  // built, so the count is 0.
  if (tags.empty()) {
    if (auto s = DeleteCheckTagsContext(ctx, uuid); !s) return Fail(s.error());
    return std::int64_t{0};
  }
  auto encoded = encodeTags(tags);
  if (!encoded) return Fail(encoded.error());
  ModifyTags modify;
  // The full new list is sent as additions, including tags the check already has. If the encoded
  // tags are b and c and the check holds a and b, Add is b, c, Remove is a, and the call returns
  // 3.
  modify.Add = *encoded;
  for (const auto& old : found->second) {
    // Old tags are compared with the encoded form of the new ones, so encoding has to come first;
    // comparing with the raw input could mark a tag for removal that is also being added.
    if (std::find(encoded->begin(), encoded->end(), old) == encoded->end()) modify.Remove.push_back(old);
  }
  const std::string body = dravik::json::Write(ModifyTagsToJSON(modify), {.escapeHTML = true, .trailingNewline = true});
  // The body is passed as a view, so the string must stay alive until the call returns.
  RequestResult r = DoRequestContext(ctx, node, "POST", "/meta/check/tag/" + std::string(uuid), std::string_view(body));
  if (r.Err) return Fail(Error::Wrap("unable to post tags update", *r.Err));
  return static_cast<std::int64_t>(modify.Add.size() + modify.Remove.size());
}

Result<std::int64_t> TolvarClient::UpdateCheckTags(std::string_view uuid, const std::vector<std::string>& tags,
                                                   const Nodes& nodes) {
  return UpdateCheckTagsContext(Context(), uuid, tags, nodes);
}

}  // namespace tolvarkit
