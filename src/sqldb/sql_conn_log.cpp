// The handle's log lines: written with its logger, tagged with its service name and the
// operation. They never hold a connection string, only messages and error records.
#include <nlohmann/json.hpp>

#include "sqldb/sql_conn.h"

namespace dravik::sqldb {

void SQLConn::logErrorf(const request::Context& ctx, std::string_view operation, const errors::Error* err,
                        std::string message) {
  // svc and log never change after construction, so no lock is needed (Connect logs while it
  // holds its own).
  if (err == nullptr) {
    log->Error(message);
    return;
  }
  if (!log->Enabled(logger::LvlError)) return;
  logger::Data data{{"operation", std::string(operation)}, {"service", svc}};
  log->Write(ctx, logger::LvlError, *err, &data, message);
}

void SQLConn::logAt(const request::Context& ctx, unsigned level, std::string_view operation, std::string message) {
  if (!log->Enabled(level)) return;
  logger::Data data{{"operation", std::string(operation)}, {"service", svc}};
  log->Write(ctx, level, {}, &data, message);
}

}  // namespace dravik::sqldb
