/*
 * Holds the checks a worksheet passes before it is saved, the fields the list query is given for
 * searching, and the written form of the document. SaveWorksheet runs Validate before it touches
 * the database, and a merged document is turned back into text by WriteDocument.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "toolkit/uuid.h"
#include "worksheet/db/worksheet_record.h"

namespace dravik::worksheet::db {

// Stops at the first failure and skips absent fields. An empty id passes, as it stands for a new
// worksheet, and a missing title passes too: SaveWorksheet tests that after the merge.
errors::Status Worksheet::Validate() const {
  if (!WorksheetID.empty() && !toolkit::ParseUUID(WorksheetID)) {
    return std::unexpected(errors::Validation("worksheet", "worksheetid", WorksheetID));
  }
  if (Title && Title->size() > 500) {
    return std::unexpected(errors::Validation("worksheet", "title", "must be less than 500 characters"));
  }
  if (JSON) {
    auto doc = json::Read(*JSON);
    if (!doc) return std::unexpected(errors::Validation("worksheet", "json", doc.error().message + ": " + *JSON));
    // The merge on save works member by member, so a document has to be an object.
    if (!doc->is_object()) {
      return std::unexpected(
          errors::Validation("worksheet", "json", "cannot read " + std::string(doc->type_name()) + " as object: " + *JSON));
    }
  }
  if (Description && Description->size() > 500) {
    return std::unexpected(errors::Validation("worksheet", "description", "must be less than 500 characters"));
  }
  if (Notes && Notes->size() > 10000) {
    return std::unexpected(errors::Validation("worksheet", "notes", "must be less than 10,000 characters"));
  }
  if (Graphs) {
    for (const auto& id : *Graphs) {
      if (!toolkit::ParseUUID(id)) return std::unexpected(errors::Validation("worksheet", "graphid", id));
    }
  }
  return {};
}

std::span<const sqldb::Field> worksheetsSearchFields() {
  // The id column is a uuid: it is compared as its text, so a pattern matches it like any text.
  static const sqldb::Field fields[] = {
      {.Name = "worksheetid", .Expression = "worksheets.worksheetid::text", .Table = "worksheets",
       .CID = "/worksheet/", .Alias = "_cid"},
      {.Name = "description", .Table = "worksheets"},
      {.Name = "title", .Table = "worksheets", .Primary = true},
      {.Name = "notes", .Table = "worksheets"},
      {.Name = "worksheet_tags", .Table = "worksheets", .Alias = "tags", .Type = sqldb::FieldArray},
      {.Name = "account_id", .Table = "worksheets", .CID = "/account/", .Alias = "_account", .Type = sqldb::FieldInt},
  };
  // The span does not own the fields; it stays valid because the array is static.
  return fields;
}

std::string WriteDocument(const json::Value& document) {
  json::Value sorted = json::Value::object();
  if (document.is_object()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : document.items()) names.push_back(name);
    // Sorts the top-level names by their bytes, so "B" comes before "a". Nested objects are copied
    // as they are.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) sorted[name] = document.at(name);
  }
  return json::Write(document.is_object() ? sorted : document, {.escapeHTML = true, .trailingNewline = true});
}

}  // namespace dravik::worksheet::db
