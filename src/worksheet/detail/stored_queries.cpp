#include "worksheet/detail/stored_queries.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dravik::worksheet::detail {
namespace {

// What a container of the document is to the reader, and so what its values become.
enum class Role { Root, Queries, Query, Hints, Order, OrderEntry, Skip };
// Which member of an object the next value is.
enum class Member { Other, Queries, Name, Text, Hints, Order, Graph };

struct Frame {
  Role role;
  Member member = Member::Other;
};

// Follows the parser's events and keeps only the smart queries; every other value is read (so a
// fault anywhere in the text still refuses the document) and dropped at once.
class QueryReader {
 public:
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) { return scalar(nullptr); }
  bool string(string_t& text) { return scalar(&text); }
  bool binary(binary_t&) { return scalar(nullptr); }

  bool start_object(std::size_t) { return enter() && open(true); }
  bool start_array(std::size_t) { return enter() && open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& top = frames_.back();
    switch (top.role) {
      case Role::Root:
        top.member = name == "queries" ? Member::Queries : Member::Other;
        // A repeated member keeps its last value.
        if (top.member == Member::Queries) queries_.clear();
        break;
      case Role::Query: {
        Query& q = queries_.back();
        top.member = Member::Other;
        if (name == "name") {
          top.member = Member::Name;
          q.Name.clear();
        } else if (name == "query") {
          top.member = Member::Text;
          q.Query.clear();
        } else if (name == "hints") {
          top.member = Member::Hints;
          q.Hints.clear();
        } else if (name == "order") {
          top.member = Member::Order;
          q.Order.clear();
        }
        break;
      }
      case Role::OrderEntry:
        top.member = name == "graph" ? Member::Graph : Member::Other;
        if (top.member == Member::Graph) graph_.reset();
        break;
      default: break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool RootIsObject() const { return rootIsObject_; }
  bool TooDeep() const { return tooDeep_; }
  std::vector<Query> Take() { return std::move(queries_); }

 private:
  bool enter() {
    if (++depth_ > json::MaxDepth) tooDeep_ = true;
    return !tooDeep_;
  }

  // A value that is no container, in the place the innermost container gives it.
  bool scalar(string_t* text) {
    if (frames_.empty()) return true;  // a root that is no object
    const Frame& top = frames_.back();
    switch (top.role) {
      case Role::Query:
        if (text && top.member == Member::Name) queries_.back().Name = *text;
        if (text && top.member == Member::Text) queries_.back().Query = *text;
        break;
      case Role::Hints: queries_.back().Hints.push_back(text ? *text : std::string()); break;
      case Role::Order: {
        auto& order = queries_.back().Order;
        if (text) {
          order.emplace_back(Graph{.CID = *text, .Ordering = static_cast<std::int32_t>(order.size() + 1)});
        } else {
          order.emplace_back(std::nullopt);
        }
        break;
      }
      case Role::OrderEntry:
        if (text && top.member == Member::Graph) graph_ = *text;
        break;
      default: break;
    }
    return true;
  }

  bool open(bool object) {
    Role role = Role::Skip;
    if (frames_.empty()) {
      rootIsObject_ = object;
      if (object) role = Role::Root;
    } else {
      const Frame& top = frames_.back();
      switch (top.role) {
        case Role::Root:
          if (!object && top.member == Member::Queries) role = Role::Queries;
          break;
        case Role::Queries:
          if (object) {
            queries_.emplace_back();
            role = Role::Query;
          }
          break;
        case Role::Query:
          if (!object && top.member == Member::Hints) role = Role::Hints;
          if (!object && top.member == Member::Order) role = Role::Order;
          break;
        case Role::Hints: queries_.back().Hints.emplace_back(); break;
        case Role::Order:
          if (object) {
            graph_.reset();
            role = Role::OrderEntry;
          } else {
            queries_.back().Order.emplace_back(std::nullopt);
          }
          break;
        default: break;
      }
    }
    frames_.push_back(Frame{role});
    return true;
  }

  bool close() {
    --depth_;
    const Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::OrderEntry) {
      auto& order = queries_.back().Order;
      if (graph_) {
        order.emplace_back(Graph{.CID = std::move(*graph_), .Ordering = static_cast<std::int32_t>(order.size() + 1)});
      } else {
        order.emplace_back(std::nullopt);
      }
      graph_.reset();
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<Query> queries_;
  std::optional<std::string> graph_;  // the "graph" of the order entry being read
  int depth_ = 0;
  bool tooDeep_ = false;
  bool rootIsObject_ = false;
};

}  // namespace

std::expected<std::vector<Query>, std::string> ReadStoredQueries(std::string_view document) {
  QueryReader reader;
  bool ok = false;
  try {
    // Not strict: the first complete value counts, as with json::Read.
    ok = json::Value::sax_parse(document.begin(), document.end(), &reader, json::Value::input_format_t::json, false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (reader.TooDeep()) return std::unexpected(fmt::format("invalid JSON: nested deeper than {} levels", json::MaxDepth));
  if (!ok) return std::unexpected(std::string("invalid JSON"));
  if (!reader.RootIsObject()) return std::unexpected(std::string("not a JSON object"));
  return reader.Take();
}

}  // namespace dravik::worksheet::detail
