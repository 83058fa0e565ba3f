// The store of an account's annotations: the annotation rows, the account's categories (made the
// first time an annotation names one) and the metrics each annotation relates to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/field.h"
#include "sqldb/param.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::annotation::db {

// A stored annotation; times are whole seconds since the Unix epoch.
struct Annotation {
  std::int32_t AnnotationID = 0;  // 0 for one not stored yet
  std::optional<std::int32_t> AnnotationCategoryID{};
  std::optional<std::string> AnnotationCategory{};  // on save, the name to look up or create
  std::optional<std::string> Title{};
  std::optional<std::string> Description{};
  std::optional<std::int64_t> StartOn{};
  std::optional<std::int64_t> StopOn{};
  std::optional<std::int64_t> CreatedOn{};
  std::optional<std::int64_t> LastModifiedOn{};
  std::optional<std::int32_t> LastModifiedBy{};
  std::optional<std::int32_t> AccountID{};

  // Negative ids and start or stop beyond the 32-bit range are refused ("annotation").
  errors::Status Validate() const;
};

struct AnnotationCategory {
  std::int32_t AnnotationCategoryID = 0;
  std::string Category{};
  std::int32_t AccountID = 0;
};

struct AnnotationRel {
  std::int32_t AnnotationID = 0;
  std::string RelType{};
  std::string RelData{};
};

struct AnnotationList {
  std::vector<Annotation> Annotations{};
  bool More = false;
};

std::span<const sqldb::Field> annotationsSearchFields();
std::span<const sqldb::Field> annotationRelsSearchFields();
std::span<const sqldb::Field> annotationCategoriesSearchFields();

class AnnotationDB {
 public:
  // Use NewAnnotationDB.
  explicit AnnotationDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}
  virtual ~AnnotationDB() = default;

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx, const sqldb::TxOptions& options) {
    return sql_->BeginTx(ctx, options);
  }
  virtual errors::Result<AnnotationList> GetAnnotations(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        const sqldb::QueryRequest& req);
  // "NotFound" "annotation not found" for an id the account does not have.
  virtual errors::Result<Annotation> GetAnnotationByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id);
  // The related-metric entries of an annotation read within the account.
  virtual errors::Result<std::vector<std::string>> GetAnnotationRels(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                     std::int32_t id);
  // Inserts (id 0, or one the account does not have) or updates, replacing the related metrics
  // with the list; gives the annotation read back. A category named for the first time is made
  // before the checks and stays when the save is refused.
  virtual errors::Result<Annotation> SaveAnnotation(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    const std::optional<Annotation>& a,
                                                    const std::optional<std::vector<std::string>>& rels);
  virtual errors::Result<std::int64_t> DeleteAnnotation(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id);

 private:
  // The save once the category is known, in tx, which holds the annotation's row from before the
  // read of the stored annotation.
  errors::Result<Annotation> saveAnnotation(const request::Context& ctx, sqldb::SQLTX* tx, const Annotation& a,
                                            const sqldb::Param& relArray, std::int32_t account, std::int32_t user);
  // Holds the account's annotation row until tx ends; gives whether there is one.
  errors::Result<bool> lockAnnotation(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                      std::int32_t account);
  errors::Result<std::int32_t> categoryID(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& name,
                                          std::int32_t account);

  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<AnnotationDB> NewAnnotationDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::annotation::db
