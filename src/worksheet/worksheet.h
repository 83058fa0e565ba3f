// The worksheet resource as callers see it: the API record with its JSON form (the favourite
// mark travels as the tag "favorite", smart queries inside the stored document), its conversions
// to and from the stored row, and the service that checks permissions, runs saves and deletes in
// one transaction and logs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"
#include "worksheet/db/worksheet_record.h"
#include "worksheet/store.h"

namespace dravik::worksheet {

struct Graph {
  std::string CID{};          // "graph": "/graph/" and the UUID
  std::int32_t Ordering = 0;  // the graph's place; not part of the JSON form

  json::Value ToJSON() const;
  void WriteJSON(json::Stream& out) const;
};

// A saved graph search whose matches show as a section of the worksheet.
struct Query {
  std::string Name{};
  std::optional<std::int32_t> AccountID{};  // never written
  std::vector<std::optional<Graph>> Order{};  // graphs placed first; an empty place is null
  std::vector<std::string> Hints{};
  std::string Query{};

  json::Value ToJSON() const;
  void WriteJSON(json::Stream& out) const;
};

struct Worksheet {
  std::string CID{};
  std::optional<std::string> Description{};
  std::optional<bool> Favorite{};
  std::optional<std::vector<Graph>> Graphs{};
  std::optional<std::string> Notes{};
  std::optional<std::vector<worksheet::Query>> Queries{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<std::string> Title{};
  std::optional<std::string> JSON{};  // the stored document as read; never from a request

  json::Value ToJSON() const;
  // The text json::Write gives for ToJSON() (compact, HTML characters escaped), written without
  // building the document: lists of worksheets are answered this way.
  void WriteJSON(json::Stream& out) const;
  // A JSON object; anything else, or a member of the wrong type, is refused with the reason.
  static std::expected<Worksheet, std::string> FromJSON(const json::Value& value);
};

struct WorksheetPage {
  std::vector<Worksheet> Items{};
  bool More = false;
};

errors::Result<db::Worksheet> worksheetToDB(const Worksheet& record);
// Takes the row's texts over.
errors::Result<Worksheet> worksheetFromDB(db::Worksheet row);
// The page's rows as the JSON list of the records worksheetFromDB gives for them (each as WriteJSON
// writes it), without building the records; the first row worksheetFromDB refuses is the failure.
errors::Status WriteWorksheetTexts(json::Stream& out, const db::WorksheetTextPage& page);

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log);

  errors::Result<WorksheetPage> GetWorksheets(const request::Context& ctx, std::string_view rawQuery);
  // The same page as the JSON list of its records (the text WriteJSON gives for each, in an array),
  // written into text without building them; the same checks, log lines and failures. Gives the
  // "more" flag.
  errors::Result<bool> WriteWorksheets(const request::Context& ctx, std::string_view rawQuery, std::string& text);
  errors::Result<Worksheet> GetWorksheetByID(const request::Context& ctx, const std::string& id);
  // Creates (empty CID, or one the account does not have) or updates; gives the worksheet read back.
  errors::Result<Worksheet> SaveWorksheet(const request::Context& ctx, const Worksheet& record);
  errors::Result<std::int64_t> DeleteWorksheet(const request::Context& ctx, const std::string& id);

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::worksheet
