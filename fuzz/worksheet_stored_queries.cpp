// The stored worksheet document's own scanner against the document reader: for any text, the
// smart queries it reads (or its refusal) must be what reading the whole document gives.
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "json/json.h"
#include "worksheet/detail/stored_queries.h"

namespace {

using dravik::json::Value;
using dravik::worksheet::Graph;
using dravik::worksheet::Query;

// A smart query read from the whole document: "name" and "query" when texts, "hints" when an
// array (an entry that is no text reads as ""), "order" entries from a graph object or a text,
// any other entry an empty place.
Query fromDocument(const Value& value) {
  Query q;
  if (auto it = value.find("name"); it != value.end() && it->is_string()) q.Name = it->get<std::string>();
  if (auto it = value.find("query"); it != value.end() && it->is_string()) q.Query = it->get<std::string>();
  if (auto it = value.find("hints"); it != value.end() && it->is_array()) {
    for (const auto& hint : *it) q.Hints.push_back(hint.is_string() ? hint.get<std::string>() : std::string());
  }
  if (auto it = value.find("order"); it != value.end() && it->is_array()) {
    for (const auto& entry : *it) {
      const auto ordering = static_cast<std::int32_t>(q.Order.size() + 1);
      const Value* cid = &entry;
      if (entry.is_object()) {
        auto graph = entry.find("graph");
        cid = graph == entry.end() ? nullptr : &*graph;
      }
      if (cid && cid->is_string()) {
        q.Order.emplace_back(Graph{.CID = cid->get<std::string>(), .Ordering = ordering});
      } else {
        q.Order.emplace_back(std::nullopt);
      }
    }
  }
  return q;
}

std::string describe(const std::vector<Query>& queries) {
  std::string out;
  for (const auto& q : queries) {
    Value order = Value::array();
    for (const auto& g : q.Order) order.push_back(g ? Value{{"graph", g->CID}, {"at", g->Ordering}} : Value());
    out += Value{{"name", q.Name}, {"query", q.Query}, {"hints", q.Hints}, {"order", std::move(order)}}.dump() + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  const std::string_view text = fuzz::Text(data, size);
  const auto scanned = worksheet::detail::ReadStoredQueries(text);
  const auto doc = json::Read(text);
  if (!doc) {
    if (scanned) fuzz::Mismatch("the scanner read a text the document reader refused", text, doc.error().message);
    // Both refuse; the reason of a refusal is free to differ only in its detail.
    if (!scanned.error().starts_with("invalid JSON")) fuzz::Mismatch("refusal", scanned.error(), doc.error().message);
    return 0;
  }
  if (!doc->is_object()) {
    if (scanned || scanned.error() != "not a JSON object")
      fuzz::Mismatch("a document that is no object", text, scanned ? "read" : scanned.error());
    return 0;
  }
  if (!scanned) fuzz::Mismatch("the scanner refused a document the reader took", text, scanned.error());
  std::vector<Query> expected;
  if (auto it = doc->find("queries"); it != doc->end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_object()) expected.push_back(fromDocument(entry));
    }
  }
  const std::string got = describe(*scanned), want = describe(expected);
  if (got != want) fuzz::Mismatch("queries", got, want);
  return 0;
}
