/*
 * Moves worksheets between API JSON, the Worksheet record and the database row. Incoming data runs
 * through FromJSON and then worksheetToDB; stored data runs through worksheetFromDB and then
 * ToJSON or WriteJSON. The favourite flag travels in the row as a tag, added on the way in and
 * taken out on the way back. WriteWorksheetTexts skips the record and streams a whole page of rows
 * straight to JSON, so it has to repeat the rules of worksheetFromDB and WriteJSON. Failures come
 * back as values, and the first one ends the conversion.
 */
#include <algorithm>
#include <cctype>
#include <set>
#include <source_location>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "worksheet/detail/stored_queries.h"
#include "worksheet/worksheet.h"

namespace dravik::worksheet {
namespace {

// Rows hold bare ids; the prefixes are cut off in worksheetToDB and put back when a row is read.
constexpr std::string_view kWorksheetPrefix = "/worksheet/";
constexpr std::string_view kGraphPrefix = "/graph/";
// Graph ids get the prefix inserted in front of the stored text, in the room the store left for
// it. A longer prefix without more room would make that insert reallocate.
static_assert(kGraphPrefix.size() == db::GraphIDRoom);

// Cuts the first occurrence wherever it stands, not just at the start: "/graph/12" gives "12" and
// "x/graph/12" gives "x12". Text without the prefix comes back unchanged.
std::string withoutFirst(std::string text, std::string_view prefix) {
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return text;
}

// The favourite mark in any letter case ("Favorite" too).
bool isFavoriteTag(std::string_view tag) {
  // The sizes are compared first because std::equal takes its length from tag alone and would read
  // past the end of this constant. The lambda takes unsigned char since std::tolower is undefined
  // for negative values.
  constexpr std::string_view favorite = "favorite";
  return tag.size() == favorite.size() &&
         std::equal(tag.begin(), tag.end(), favorite.begin(),
                    [](unsigned char c, char f) { return std::tolower(c) == f; });
}

json::Value optionalText(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

using Refusal = std::unexpected<std::string>;

// A number under "title" gives: cannot read number as string for "title".
Refusal wrongType(std::string_view key, const json::Value& value, std::string_view wanted) {
  return Refusal(fmt::format("cannot read {} as {} for \"{}\"", value.type_name(), wanted, key));
}

// The two layers mean different things: the outer one fails on a wrong type, the inner one is
// empty when the key is missing or null. Callers therefore cannot tell a missing key from a null
// one.
std::expected<std::optional<std::string>, std::string> readText(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return wrongType(key, *it, "string");
  return std::optional<std::string>(it->get<std::string>());
}

// Stricter than readText: a null entry is refused like any other non-string, and one bad entry
// rejects the whole list. Callers filter out a null list before the call.
std::expected<std::vector<std::string>, std::string> readTexts(const json::Value& list, std::string_view key) {
  if (!list.is_array()) return wrongType(key, list, "array");
  std::vector<std::string> out;
  for (const auto& entry : list) {
    if (!entry.is_string()) return wrongType(key, entry, "string");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// The key serves only the error message. A missing or null "graph" gives an empty CID instead of a
// failure, and Ordering is left to the caller.
std::expected<Graph, std::string> readGraph(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return wrongType(key, value, "graph object");
  auto cid = readText(value, "graph");
  if (!cid) return Refusal(cid.error());
  return Graph{.CID = cid->value_or("")};
}

std::expected<Query, std::string> readQuery(const json::Value& value) {
  if (!value.is_object()) return wrongType("smart_queries", value, "object");
  Query q;
  auto name = readText(value, "name");
  if (!name) return Refusal(name.error());
  q.Name = name->value_or("");
  auto text = readText(value, "query");
  if (!text) return Refusal(text.error());
  q.Query = text->value_or("");
  if (auto it = value.find("order"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return wrongType("order", *it, "array");
    for (const auto& entry : *it) {
      auto graph = readGraph(entry, "order");
      if (!graph) return Refusal(graph.error());
      // Positions count from 1 and are taken before the graph is added: the first entry sees size
      // 0 and gets 1, the third gets 3.
      graph->Ordering = static_cast<std::int32_t>(q.Order.size() + 1);
      q.Order.emplace_back(std::move(*graph));
    }
  }
  if (auto it = value.find("hints"); it != value.end() && !it->is_null()) {
    auto hints = readTexts(*it, "hints");
    if (!hints) return Refusal(hints.error());
    q.Hints = std::move(*hints);
  }
  return q;
}

}  // namespace

// The nested braces make a JSON object with one member. Ordering is not written, since the place
// in the list carries it and readQuery counts it back.
json::Value Graph::ToJSON() const { return json::Value{{"graph", CID}}; }

json::Value Query::ToJSON() const {
  json::Value out = json::Value::object();
  out["name"] = Name;
  // Empty lists are left out altogether, but an entry without a graph is written as null so that
  // the others keep their positions.
  if (!Order.empty()) {
    json::Value order = json::Value::array();
    for (const auto& g : Order) order.push_back(g ? g->ToJSON() : json::Value());
    out["order"] = std::move(order);
  }
  if (!Hints.empty()) out["hints"] = Hints;
  out["query"] = Query;
  return out;
}


// Streams what ToJSON builds as a tree, so a change to one needs the same change in the other.
void Graph::WriteJSON(json::Stream& out) const {
  out.BeginObject().Key("graph").Text(CID).EndObject();
}

// Members in the order ToJSON adds them.
void Query::WriteJSON(json::Stream& out) const {
  out.BeginObject().Key("name").Text(Name);
  if (!Order.empty()) {
    out.Key("order").BeginArray();
    for (const auto& g : Order) {
      if (g) {
        g->WriteJSON(out);
      } else {
        out.Null();
      }
    }
    out.EndArray();
  }
  if (!Hints.empty()) out.Key("hints").Texts(Hints);
  out.Key("query").Text(Query).EndObject();
}

namespace {

// The view borrows the record's string, so the record has to outlive the write.
std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The members in the order ToJSON adds them; graphs and tags write their own values.
template <class WriteGraphs, class WriteTags>
void writeWorksheet(json::Stream& out, std::string_view cid, std::optional<std::string_view> description,
                    bool favorite, WriteGraphs&& graphs, std::optional<std::string_view> notes,
                    std::optional<std::span<const Query>> queries, WriteTags&& tags,
                    std::optional<std::string_view> title) {
  out.BeginObject().Key("_cid").Text(cid);
  out.Key("description").Optional(description);
  out.Key("favorite").Flag(favorite);
  // The key is already out when the callback runs, so it must write exactly one value, null
  // included. The same holds for tags.
  out.Key("graphs");
  graphs();
  out.Key("notes").Optional(notes);
  out.Key("smart_queries");
  // An absent list becomes null, while a present but empty one becomes [].
  if (queries) {
    out.BeginArray();
    for (const auto& q : *queries) q.WriteJSON(out);
    out.EndArray();
  } else {
    out.Null();
  }
  out.Key("tags");
  tags();
  out.Key("title").Optional(title).EndObject();
}

}  // namespace

void Worksheet::WriteJSON(json::Stream& out) const {
  writeWorksheet(
      out, CID, viewOf(Description), Favorite.value_or(false),
      [&] {
        if (!Graphs) {
          out.Null();
          return;
        }
        out.BeginArray();
        for (const auto& g : *Graphs) g.WriteJSON(out);
        out.EndArray();
      },
      viewOf(Notes), Queries ? std::optional<std::span<const Query>>(*Queries) : std::nullopt,
      [&] {
        // Absent tags are written as an empty array and not as null, unlike graphs and smart
        // queries.
        if (Tags) {
          out.Texts(*Tags);
        } else {
          out.BeginArray().EndArray();
        }
      },
      viewOf(Title));
}

json::Value Worksheet::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["description"] = optionalText(Description);
  // An unset flag and a false one look the same in the output.
  out["favorite"] = Favorite.value_or(false);
  if (Graphs) {
    json::Value graphs = json::Value::array();
    for (const auto& g : *Graphs) graphs.push_back(g.ToJSON());
    out["graphs"] = std::move(graphs);
  } else {
    out["graphs"] = nullptr;
  }
  out["notes"] = optionalText(Notes);
  if (Queries) {
    json::Value queries = json::Value::array();
    for (const auto& q : *Queries) queries.push_back(q.ToJSON());
    out["smart_queries"] = std::move(queries);
  } else {
    out["smart_queries"] = nullptr;
  }
  out["tags"] = Tags ? json::Value(*Tags) : json::Value::array();
  out["title"] = optionalText(Title);
  return out;
}

std::expected<Worksheet, std::string> Worksheet::FromJSON(const json::Value& value) {
  // A null input gets the bare message "null"; any other non-object gets the usual wrong-type
  // message.
  if (!value.is_object()) return Refusal(value.is_null() ? "null" : wrongType("worksheet", value, "object").error());
  Worksheet ws;
  auto cid = readText(value, "_cid");
  if (!cid) return Refusal(cid.error());
  ws.CID = cid->value_or("");
  // Each key is paired with the field it fills. An absent or null text leaves its field unset, and
  // the first wrong type ends the read.
  for (auto [key, dest] : {std::pair{"description", &ws.Description}, std::pair{"notes", &ws.Notes},
                           std::pair{"title", &ws.Title}}) {
    auto text = readText(value, key);
    if (!text) return Refusal(text.error());
    *dest = std::move(*text);
  }
  if (auto it = value.find("favorite"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return wrongType("favorite", *it, "boolean");
    ws.Favorite = it->get<bool>();
  }
  if (auto it = value.find("graphs"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return wrongType("graphs", *it, "array");
    // Created before the loop so that [] gives a present, empty list. worksheetToDB then writes
    // "graphs": [] into the document, whereas an absent list leaves the document's graphs alone.
    ws.Graphs.emplace();
    for (const auto& entry : *it) {
      auto graph = readGraph(entry, "graphs");
      if (!graph) return Refusal(graph.error());
      ws.Graphs->push_back(std::move(*graph));
    }
  }
  if (auto it = value.find("smart_queries"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return wrongType("smart_queries", *it, "array");
    // As with graphs, [] is kept apart from null: it replaces the stored queries with none.
    ws.Queries.emplace();
    for (const auto& entry : *it) {
      auto q = readQuery(entry);
      if (!q) return Refusal(q.error());
      ws.Queries->push_back(std::move(*q));
    }
  }
  if (auto it = value.find("tags"); it != value.end() && !it->is_null()) {
    auto tags = readTexts(*it, "tags");
    if (!tags) return Refusal(tags.error());
    ws.Tags = std::move(*tags);
  }
  return ws;
}

// Fields that are unset in the record stay unset in the row. Only a broken JSON document makes the
// conversion fail.
errors::Result<db::Worksheet> worksheetToDB(const Worksheet& record) {
  db::Worksheet row;
  row.WorksheetID = record.CID.empty() ? std::string() : withoutFirst(record.CID, kWorksheetPrefix);
  row.Title = record.Title;
  row.Description = record.Description;
  row.Notes = record.Notes;
  // Favorite set to false without Tags leaves the row's tags unset; true without Tags gives a list
  // with the mark alone.
  if (record.Tags || record.Favorite.value_or(false)) {
    // The set sorts the tags and drops duplicates: "b", "a", "b" on a favourite worksheet become
    // "a", "b", "favorite".
    std::set<std::string> tags;
    if (record.Tags) tags.insert(record.Tags->begin(), record.Tags->end());
    if (record.Favorite.value_or(false)) tags.insert("favorite");
    row.Tags = std::vector<std::string>(tags.begin(), tags.end());
  }
  json::Value doc = json::Value::object();
  // Stays false when the record has no JSON, queries or graphs, and row.JSON is then left unset
  // instead of becoming an empty object.
  bool write = false;
  if (record.JSON) {
    // The given document is the base, so its other keys survive; only "queries" and "graphs" are
    // replaced below.
    auto base = json::Read(*record.JSON);
    if (!base || !base->is_object()) {
      return std::unexpected(errors::WrapForeign(errors::Foreign{base ? "not a JSON object" : base.error().message, {}},
                                                 errors::ErrInvalidValue, "invalid worksheet JSON"));
    }
    doc = std::move(*base);
    write = true;
  }
  if (record.Queries) {
    json::Value queries = json::Value::array();
    for (const auto& q : *record.Queries) queries.push_back(q.ToJSON());
    // The document calls this key "queries", while the API calls it "smart_queries".
    doc["queries"] = std::move(queries);
    write = true;
  }
  if (record.Graphs) {
    json::Value graphs = json::Value::array();
    for (const auto& g : *record.Graphs) graphs.push_back(g.ToJSON());
    doc["graphs"] = std::move(graphs);
    write = true;
  }
  if (write) row.JSON = db::WriteDocument(doc);
  // An empty list reaches the document above but leaves both row lists unset.
  if (record.Graphs && !record.Graphs->empty()) {
    // Both lists grow in step, because worksheetFromDB refuses a row whose lengths differ.
    row.Graphs.emplace();
    row.Ordering.emplace();
    for (std::size_t i = 0; i < record.Graphs->size(); ++i) {
      const auto& g = (*record.Graphs)[i];
      row.Graphs->push_back(withoutFirst(g.CID, kGraphPrefix));
      // A positive Ordering is kept and anything else takes the place in the list: orderings 5, 0
      // are stored as 5, 2.
      row.Ordering->push_back(g.Ordering > 0 ? g.Ordering : static_cast<std::int32_t>(i + 1));
    }
  }
  return row;
}

namespace {

// The conversion's failures name the conversion (worksheetFromDB) as their place.
errors::Error invalidDocument(std::string reason, std::source_location where) {
  // ErrServer, where worksheetToDB gives ErrInvalidValue: this document comes from the store and
  // not from the caller.
  return errors::WrapForeign(errors::Foreign{std::move(reason), {}}, errors::ErrServer, "invalid worksheet JSON", where);
}

errors::Error graphsMismatch(std::source_location where) {
  return errors::Validation("worksheet", "graphs", "length must match ordering length", where);
}

}  // namespace

// Takes the row by value so that its strings can be moved out. The document is checked before the
// list lengths, an order the text page version below repeats.
errors::Result<Worksheet> worksheetFromDB(db::Worksheet row) {
  Worksheet ws;
  ws.CID = std::string(kWorksheetPrefix) + row.WorksheetID;
  ws.Description = std::move(row.Description);
  ws.Notes = std::move(row.Notes);
  ws.Title = std::move(row.Title);
  // Tags and Favorite are set in every record built here, even when the row has no tags.
  ws.Tags = row.Tags ? std::move(*row.Tags) : std::vector<std::string>();
  ws.Favorite = false;
  for (auto it = ws.Tags->begin(); it != ws.Tags->end(); ++it) {
    if (isFavoriteTag(*it)) {
      ws.Favorite = true;
      // Erasing ends the iterator's validity, so the loop has to stop here. Only the first mark is
      // removed.
      ws.Tags->erase(it);
      break;
    }
  }
  if (row.JSON) {
    auto queries = detail::ReadStoredQueries(*row.JSON);
    if (!queries) return std::unexpected(invalidDocument(std::move(queries.error()), std::source_location::current()));
    // No stored queries leaves the field unset, which is written as null.
    if (!queries->empty()) ws.Queries = std::move(*queries);
  }
  // Moved only now, since ReadStoredQueries above still needs the text.
  ws.JSON = std::move(row.JSON);
  const std::size_t graphs = row.Graphs ? row.Graphs->size() : 0;
  const std::size_t orderings = row.Ordering ? row.Ordering->size() : 0;
  if (graphs != orderings) return std::unexpected(graphsMismatch(std::source_location::current()));
  if (graphs > 0) {
    std::vector<Graph> list;
    list.reserve(graphs);
    for (std::size_t i = 0; i < graphs; ++i) {
      // In place: the store leaves room for the prefix.
      std::string cid = std::move((*row.Graphs)[i]);
      cid.insert(0, kGraphPrefix);
      list.push_back(Graph{.CID = std::move(cid), .Ordering = (*row.Ordering)[i]});
    }
    // The stable sort keeps stored order among equal orderings, so std::unique keeps the graph
    // stored first: a, b, c with orderings 2, 1, 2 become b, a.
    std::stable_sort(list.begin(), list.end(), [](const Graph& a, const Graph& b) { return a.Ordering < b.Ordering; });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Graph& a, const Graph& b) { return a.Ordering == b.Ordering; }),
               list.end());
    ws.Graphs = std::move(list);
  }
  return ws;
}

namespace {

// Room kept between the rows of a page.
struct RowScratch {
  std::string cid, graph;
  std::vector<std::pair<std::int32_t, std::uint32_t>> graphs;  // ordering, element
  std::vector<Query> queries;  // the row's smart queries first
};

// What worksheetFromDB gives for a row of a text page, written as WriteJSON writes it; the same
// failures in the same order (and named as its own).
errors::Status worksheetFromDB(const db::WorksheetTextPage& page, const db::WorksheetText& row, RowScratch& scratch,
                               json::Stream& out) {
  // Holds the index of the mark and not just a flag, because the tag loop further down must skip
  // exactly that element.
  std::optional<std::uint32_t> favorite;
  if (row.Tags) {
    for (std::uint32_t i = row.Tags->Begin; i < row.Tags->End && !favorite; ++i) {
      if (isFavoriteTag(page.Text(page.Elements[i]))) favorite = i;
    }
  }
  std::optional<std::span<const Query>> queries;
  if (row.JSON) {
    auto read = detail::ReadStoredQueries(page.Text(*row.JSON), scratch.queries);
    if (!read) return std::unexpected(invalidDocument(std::move(read.error()), std::source_location::current()));
    // The vector may still hold queries of earlier rows beyond the count, so the span is cut to
    // this row's.
    if (*read > 0) queries = std::span<const Query>(scratch.queries.data(), *read);
  }
  const std::size_t graphCount = row.Graphs ? row.Graphs->size() : 0;
  const std::size_t orderings = row.Ordering ? row.Ordering->size() : 0;
  // The last check before output begins: a row that fails writes nothing of itself to the stream.
  if (graphCount != orderings) return std::unexpected(graphsMismatch(std::source_location::current()));
  auto& graphs = scratch.graphs;
  graphs.clear();
  for (std::uint32_t i = 0; i < graphCount; ++i) {
    // Pairs the ordering with an element index so that sorting moves numbers and not texts. With
    // Ordering beginning at 2 and Graphs at 4, i = 1 pairs Orderings[3] with element 5.
    graphs.emplace_back(page.Orderings[row.Ordering->Begin + i], row.Graphs->Begin + i);
  }
  std::stable_sort(graphs.begin(), graphs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  graphs.erase(std::unique(graphs.begin(), graphs.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               graphs.end());
  scratch.cid.assign(kWorksheetPrefix).append(page.Text(row.WorksheetID));
  writeWorksheet(
      out, scratch.cid, page.Text(row.Description), favorite.has_value(),
      [&] {
        // No graphs gives null, as worksheetFromDB leaves Graphs unset in that case.
        if (graphs.empty()) {
          out.Null();
          return;
        }
        out.BeginArray();
        for (const auto& g : graphs) {
          scratch.graph.assign(kGraphPrefix).append(page.Text(page.Elements[g.second]));
          out.BeginObject().Key("graph").Text(scratch.graph).EndObject();
        }
        out.EndArray();
      },
      page.Text(row.Notes), queries,
      [&] {
        out.BeginArray();
        if (row.Tags) {
          for (std::uint32_t i = row.Tags->Begin; i < row.Tags->End; ++i) {
            // An empty optional differs from every index, so without a mark all tags are written.
            if (i != favorite) out.Text(page.Text(page.Elements[i]));
          }
        }
        out.EndArray();
      },
      page.Text(row.Title));
  return {};
}

}  // namespace

errors::Status WriteWorksheetTexts(json::Stream& out, const db::WorksheetTextPage& page) {
  // Shared by all rows so that its strings and vectors keep their capacity from one row to the
  // next.
  RowScratch scratch;
  out.BeginArray();
  for (const auto& row : page.Items) {
    // A failure returns with the array still open, so what out holds by then is not complete JSON.
    if (auto st = worksheetFromDB(page, row, scratch, out); !st) return st;
  }
  out.EndArray();
  return {};
}

}  // namespace dravik::worksheet
