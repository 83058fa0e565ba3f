// Reading a JSON object into a graph record member by member, as the graph's stored document and
// request bodies are read: a member goes to the field whose key it equals, else to the one it
// equals without regard to case; members of no field are ignored; null leaves a field as it is
// (an optional one absent). Numbers read into an any-value field are held as floating-point.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::graph {

using ReadResult = std::expected<void, std::string>;

namespace detail {

struct Member {
  std::string_view key;
  std::function<ReadResult(const json::Value&, std::string_view field)> read;
};

// The object's members into the fields; a value that is neither an object nor null is refused.
ReadResult readMembers(const json::Value& value, std::string_view record, std::initializer_list<Member> members);

std::string kindOf(const json::Value& value);
std::string refusal(const json::Value& value, std::string_view field, std::string_view want);

Member text(std::string_view key, std::string& out);
Member optText(std::string_view key, std::optional<std::string>& out);
Member flag(std::string_view key, bool& out);
Member optFlag(std::string_view key, std::optional<bool>& out);
Member any(std::string_view key, json::Value& out);
Member optUint(std::string_view key, std::optional<std::uint64_t>& out);
Member optTextList(std::string_view key, std::optional<std::vector<std::string>>& out);

// A JSON value as an any-value field holds it: numbers as floating-point, all the way down.
json::Value anyValue(const json::Value& value);

template <class T>
Member record(std::string_view key, std::optional<T>& out) {
  return {key, [&out](const json::Value& v, std::string_view) -> ReadResult {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            T next{};
            if (out) next = *out;
            if (auto st = next.ReadJSON(v); !st) return st;
            out = std::move(next);
            return {};
          }};
}

template <class T>
Member plainRecord(std::string_view key, T& out) {
  return {key, [&out](const json::Value& v, std::string_view) -> ReadResult {
            if (v.is_null()) return {};
            return out.ReadJSON(v);
          }};
}

template <class T>
Member optList(std::string_view key, std::optional<std::vector<T>>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            if (!v.is_array()) return std::unexpected(refusal(v, field, "list"));
            std::vector<T> list;
            for (const auto& item : v) {
              T next{};
              if (!item.is_null()) {
                if (auto st = next.ReadJSON(item); !st) return st;
              }
              list.push_back(std::move(next));
            }
            out = std::move(list);
            return {};
          }};
}

template <class T>
ReadResult readMap(const json::Value& v, std::string_view field, std::map<std::string, T>& out) {
  if (!v.is_object()) return std::unexpected(refusal(v, field, "object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    T next{};
    if (!it.value().is_null()) {
      if (auto st = next.ReadJSON(it.value()); !st) return st;
    }
    out[it.key()] = std::move(next);
  }
  return {};
}

template <class T>
Member optMap(std::string_view key, std::optional<std::map<std::string, T>>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            std::map<std::string, T> map;
            if (auto st = readMap(v, field, map); !st) return st;
            out = std::move(map);
            return {};
          }};
}

template <class T>
Member plainMap(std::string_view key, std::map<std::string, T>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) return {};
            return readMap(v, field, out);
          }};
}

}  // namespace detail
}  // namespace dravik::graph
