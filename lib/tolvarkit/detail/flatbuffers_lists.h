// Optional lists packed into a builder: an absent list packs as no vector, so the table leaves the
// field out instead of writing an empty one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace tolvarkit::detail {

inline flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> texts(
    flatbuffers::FlatBufferBuilder& b, const std::optional<std::vector<std::string>>& list) {
  if (!list) return 0;
  std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
  offsets.reserve(list->size());
  for (const auto& s : *list) offsets.push_back(b.CreateString(s));
  return b.CreateVector(offsets);
}

// Each object packed by `pack`, the owner's packing function of the table.
template <class Table, class Object, class Pack>
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<Table>>> tables(
    flatbuffers::FlatBufferBuilder& b, const std::optional<std::vector<Object>>& list, Pack pack) {
  if (!list) return 0;
  std::vector<flatbuffers::Offset<Table>> offsets;
  offsets.reserve(list->size());
  for (const auto& o : *list) offsets.push_back(pack(b, &o));
  return b.CreateVector(offsets);
}

}  // namespace tolvarkit::detail
