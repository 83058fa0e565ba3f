// The one read of the snapshot store: a shared object's stored document by its type and UUID, of
// any account (the share key, not the caller's account, grants the view).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::snapshot::db {

struct Resource {
  std::string Type{};  // the type asked for
  std::string UUID{};
  std::string JSON{};  // the object's stored document
  std::int32_t AccountID = 0;
};

class SnapshotDB {
 public:
  // Use NewSnapshotDB.
  explicit SnapshotDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}
  virtual ~SnapshotDB() = default;

  // "graphs", "dashboards" (active ones only) or "worksheets".
  virtual errors::Result<Resource> GetResource(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& type,
                                               const std::string& uuid);

 private:
  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<SnapshotDB> NewSnapshotDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::snapshot::db
