// The worksheet routes' view of their service, and the factory that builds one for each request;
// tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "worksheet/worksheet.h"

namespace dravik::server {

class Server;

class WorksheetService {
 public:
  virtual ~WorksheetService() = default;
  virtual errors::Result<std::int64_t> DeleteWorksheet(const request::Context& ctx, const std::string& id) = 0;
  virtual errors::Result<worksheet::Worksheet> GetWorksheetByID(const request::Context& ctx, const std::string& id) = 0;
  virtual errors::Result<worksheet::WorksheetPage> GetWorksheets(const request::Context& ctx,
                                                                 std::string_view rawQuery) = 0;
  virtual errors::Result<worksheet::Worksheet> SaveWorksheet(const request::Context& ctx,
                                                             const worksheet::Worksheet& record) = 0;
  // GetWorksheets' page as the JSON list of its records, appended to text; gives the "more" flag.
  // A service that can write the list without building the records does so.
  virtual errors::Result<bool> WriteWorksheets(const request::Context& ctx, std::string_view rawQuery,
                                               std::string& text);
};
using WorksheetServiceFactory = std::function<std::shared_ptr<WorksheetService>(Server&)>;
extern WorksheetServiceFactory getWorksheetService;

}  // namespace dravik::server
