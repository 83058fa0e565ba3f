// A worksheet as stored: its row in worksheets and the graph ids and ordering numbers of its
// rows in worksheet_graphs, with the searchable fields of the list and the document's written form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "sqldb/field.h"

namespace dravik::worksheet::db {

struct Worksheet {
  std::string WorksheetID{};                           // empty for a new worksheet
  std::optional<std::string> Title{};                  // absent: keep the stored value
  std::optional<std::string> JSON{};                   // the worksheet document
  std::optional<std::string> Description{};
  std::optional<std::string> Notes{};
  std::optional<std::vector<std::string>> Tags{};      // absent is not empty
  std::optional<std::vector<std::string>> Graphs{};    // graph UUIDs of the graph rows (see GraphIDRoom)
  std::optional<std::vector<std::int32_t>> Ordering{};  // their ordering numbers, index for index

  errors::Status Validate() const;
};

// Graph ids read from the store have this much spare capacity, so the record's identifier
// ("/graph/" and the id) is made in place: a list reads hundreds of them.
inline constexpr std::size_t GraphIDRoom = 7;

struct WorksheetList {
  std::vector<Worksheet> Items{};
  bool More = false;
};

// The same page with the rows' texts kept in one buffer instead of a string each: the list's
// answer is written from it without building a record per row. Each row holds what a Worksheet
// of it would hold, texts and the elements of its lists as places in the buffer.
struct TextPlace {
  std::uint32_t At = 0;
  std::uint32_t Size = 0;
};
struct ElementRange {
  std::uint32_t Begin = 0;
  std::uint32_t End = 0;
  std::size_t size() const { return End - Begin; }
};
struct WorksheetText {
  TextPlace WorksheetID{};
  std::optional<TextPlace> Title{};
  std::optional<TextPlace> JSON{};
  std::optional<TextPlace> Description{};
  std::optional<TextPlace> Notes{};
  std::optional<ElementRange> Tags{};      // of Elements
  std::optional<ElementRange> Graphs{};    // of Elements
  std::optional<ElementRange> Ordering{};  // of Orderings
};
struct WorksheetTextPage {
  std::string Texts{};
  std::vector<TextPlace> Elements{};
  std::vector<std::int32_t> Orderings{};
  std::vector<WorksheetText> Items{};
  bool More = false;

  std::string_view Text(TextPlace place) const { return std::string_view(Texts).substr(place.At, place.Size); }
  std::optional<std::string_view> Text(const std::optional<TextPlace>& place) const {
    if (!place) return std::nullopt;
    return Text(*place);
  }
};

std::span<const sqldb::Field> worksheetsSearchFields();

// The document as it is stored: compact, top-level members in lexical order, "<", ">" and "&"
// escaped inside texts, one newline at the end.
std::string WriteDocument(const json::Value& document);


}  // namespace dravik::worksheet::db
