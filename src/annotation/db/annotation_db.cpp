/*
 * Reads, saves and deletes annotations in PostgreSQL on behalf of the account found in the request
 * context. The reads share one SELECT, whose column order the scans must match. A save first
 * settles the category from its name, then opens or joins a transaction in which it locks the
 * annotation's row, reads what is stored, and either inserts or merges and updates. It ends by
 * reading the row back in that transaction. A delete takes the same lock before it removes
 * anything.
 */
#include "annotation/db/annotation_db.h"

#include <limits>

#include "request/accessors.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"
#include "sqldb/store_reads.h"

namespace dravik::annotation::db {
namespace {

// The initializers must follow the declaration order of sqldb::Field, as C++ requires, so CID is
// set before Alias although the parameters have it last. The flag and the cid default to false and
// empty, so the lists below spell them out only where they matter.
sqldb::Field field(std::string name, std::string table, std::string alias, sqldb::FieldType type,
                   bool primary = false, std::string cid = "") {
  return sqldb::Field{.Name = std::move(name), .Table = std::move(table), .CID = std::move(cid),
                      .Alias = std::move(alias), .Type = type, .Primary = primary};
}

// The columns are scanned by position: a change here must be repeated in scanAnnotation and in the
// target list of GetAnnotationByID. The left join keeps an annotation whose category is NULL or
// has no row, with a NULL category name. The casts turn timestamps into whole seconds. The text
// ends in a space so that a WHERE clause can be appended directly.
constexpr std::string_view kSelect =
    "SELECT annotations.annotation_id, annotations.annotation_category_id, annotation_categories.annotation_category, "
    "annotations.title, annotations.description, "
    "EXTRACT(epoch FROM annotations.start_on)::bigint AS start_on, "
    "EXTRACT(epoch FROM annotations.stop_on)::bigint AS stop_on, "
    "EXTRACT(epoch FROM annotations.created_on)::bigint AS created_on, "
    "EXTRACT(epoch FROM annotations.last_modified_on)::bigint AS last_modified_on, "
    "annotations.last_modified_by, annotations.account_id "
    "FROM annotations LEFT JOIN annotation_categories USING (annotation_category_id) ";

// One statement writes both tables, so a failure in either part leaves neither written. unnest
// turns the array in $8 into one row per element: two entries give two relation rows, while an
// empty or NULL array gives none and the annotation is still inserted. PostgreSQL runs the
// relation insert to its end although the final SELECT does not read from it. CURRENT_TIMESTAMP is
// fixed within a transaction, so both stamps start out equal.
constexpr std::string_view kInsert =
    "WITH insert_annotation AS ("
    "INSERT INTO annotations (annotation_category_id, title, description, start_on, stop_on, created_on, "
    "last_modified_on, last_modified_by, account_id) "
    "VALUES ($1, $2, $3, to_timestamp($4), to_timestamp($5), CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, $6, $7) "
    "RETURNING annotation_id), "
    "insert_annotation_rels AS ("
    "INSERT INTO annotation_rels (annotation_id, rel_type, rel_data) "
    "SELECT a.annotation_id, 'metrics', r.rel_data FROM insert_annotation a, unnest($8::text[]) AS r(rel_data)) "
    "SELECT annotation_id FROM insert_annotation";

// The related metrics of the updated row are replaced whatever their kind; the parts see the
// tables as they stood, so the delete never reaches the rows the insert adds.
constexpr std::string_view kUpdate =
    "WITH update_annotation AS ("
    "UPDATE annotations SET annotation_category_id = $2, title = $3, description = $4, start_on = to_timestamp($5), "
    "stop_on = to_timestamp($6), last_modified_on = CURRENT_TIMESTAMP, last_modified_by = $7 "
    "WHERE annotation_id = $1 AND account_id = $8 RETURNING annotation_id), "
    "delete_annotation_rels AS ("
    "DELETE FROM annotation_rels WHERE annotation_id IN (SELECT annotation_id FROM update_annotation)), "
    "insert_annotation_rels AS ("
    "INSERT INTO annotation_rels (annotation_id, rel_type, rel_data) "
    "SELECT u.annotation_id, 'metrics', r.rel_data FROM update_annotation u, unnest($9::text[]) AS r(rel_data)) "
    "SELECT annotation_id FROM update_annotation";

// The related metrics go only with an annotation of the account.
constexpr std::string_view kDelete =
    "WITH delete_annotation_rels AS ("
    "DELETE FROM annotation_rels WHERE annotation_id IN "
    "(SELECT annotation_id FROM annotations WHERE annotation_id = $1 AND account_id = $2)) "
    "DELETE FROM annotations WHERE annotation_id = $1 AND account_id = $2";

// The account is the filter of the queries on annotations, so a context without one is refused as
// forbidden before any SQL runs. The original error is kept by wrapping it.
errors::Result<std::int32_t> accountID(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
  }
  return *account;
}

// Targets are bound by position in the column order of kSelect. The optional members take the
// columns that can be NULL, such as the category name when the left join finds no category.
template <class Row>
errors::Status scanAnnotation(Row& row, Annotation& a) {
  return row.Scan(&a.AnnotationID, &a.AnnotationCategoryID, &a.AnnotationCategory, &a.Title, &a.Description,
                  &a.StartOn, &a.StopOn, &a.CreatedOn, &a.LastModifiedOn, &a.LastModifiedBy, &a.AccountID);
}

// An absent text becomes SQL NULL, while an empty one is stored as an empty string, so the two
// stay distinct in the table.
sqldb::Param orNull(const std::optional<std::string>& text) {
  if (!text) return sqldb::Null{};
  return *text;
}

errors::Error invalid(std::string_view field, std::string_view value) {
  return errors::Validation("annotation", field, value);
}

}  // namespace

// Checks only the values that are present; absent ones pass, because whether they are required
// depends on the save being an insert or an update, which saveAnnotation decides. An id of 0
// passes as an annotation not stored yet.
errors::Status Annotation::Validate() const {
  // The upper bound for times is 2147483647: a start of exactly that passes and 2147483648 is
  // refused. The members are 64 bits wide, so the larger value arrives intact and can be compared.
  constexpr std::int64_t kMaxTime = std::numeric_limits<std::int32_t>::max();
  if (AnnotationID < 0) return std::unexpected(errors::Validation("annotation", "annotation_id", AnnotationID));
  if (AnnotationCategoryID && *AnnotationCategoryID < 0) {
    return std::unexpected(errors::Validation("annotation", "annotation_category_id", *AnnotationCategoryID));
  }
  if (LastModifiedBy && *LastModifiedBy < 0) {
    return std::unexpected(errors::Validation("annotation", "last_modified_by", *LastModifiedBy));
  }
  if (AccountID && *AccountID < 0) return std::unexpected(errors::Validation("annotation", "account_id", *AccountID));
  if (StartOn && *StartOn > kMaxTime) return std::unexpected(errors::Validation("annotation", "start", *StartOn));
  if (StopOn && *StopOn > kMaxTime) return std::unexpected(errors::Validation("annotation", "stop", *StopOn));
  return {};
}

// The list is built on the first call and kept for the life of the program, so the returned span
// stays valid after the function returns. A span over a local vector would dangle.
std::span<const sqldb::Field> annotationsSearchFields() {
  static const std::vector<sqldb::Field> fields{
      field("annotation_id", "annotations", "_cid", sqldb::FieldInt, false, "/annotation/"),
      field("annotation_category_id", "annotations", "", sqldb::FieldInt),
      field("annotation_category", "annotation_categories", "category", sqldb::FieldString),
      field("title", "annotations", "title", sqldb::FieldString, true),
      field("description", "annotations", "description", sqldb::FieldString),
      field("start_on", "annotations", "start", sqldb::FieldTime),
      field("stop_on", "annotations", "stop", sqldb::FieldTime),
      field("created_on", "annotations", "_created", sqldb::FieldTime),
      field("last_modified_on", "annotations", "_last_modified", sqldb::FieldTime),
      field("last_modified_by", "annotations", "_last_modified_by", sqldb::FieldInt, false, "/user/"),
      field("account_id", "annotations", "", sqldb::FieldInt),
  };
  return fields;
}

// As with the annotation fields, the static vector is what keeps the returned span valid.
std::span<const sqldb::Field> annotationRelsSearchFields() {
  static const std::vector<sqldb::Field> fields{
      field("annotation_id", "annotation_rels", "_cid", sqldb::FieldInt, false, "/annotation/"),
      field("rel_type", "annotation_rels", "", sqldb::FieldString),
      field("rel_data", "annotation_rels", "", sqldb::FieldString, true),
  };
  return fields;
}

// categoryID gives this list to its insert and scans the resulting row as id, name and account.
// Reordering the entries means checking that scan as well.
std::span<const sqldb::Field> annotationCategoriesSearchFields() {
  static const std::vector<sqldb::Field> fields{
      field("annotation_category_id", "annotation_categories", "", sqldb::FieldInt),
      field("annotation_category", "annotation_categories", "", sqldb::FieldString, true),
      field("account_id", "annotation_categories", "", sqldb::FieldInt),
  };
  return fields;
}

// A null handle is turned away here because the methods use sql_ without testing it; code that
// calls the constructor directly has to keep that rule itself.
std::shared_ptr<AnnotationDB> NewAnnotationDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<AnnotationDB>(std::move(sql));
}

// Gives one page of the account's annotations, with More telling whether others follow. The
// account condition is part of the base text, so it applies whatever the request asks for.
errors::Result<AnnotationList> AnnotationDB::GetAnnotations(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            const sqldb::QueryRequest& req) {
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  // Count agrees with the one parameter bound here, the account at $1. Adding another placeholder
  // to the base means changing both Params and Count.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = std::string(kSelect) + "WHERE annotations.account_id = $1",
                 .Fields = annotationsSearchFields(), .Params = {std::int64_t{*account}}, .Count = 1};
  auto page = sqldb::ReadListPage<Annotation>(
      ctx, q, {"unable to query annotations data", "unable to scan annotation row", "unable to retrieve annotations data"},
      [](sqldb::SQLRows& row, Annotation& a) { return scanAnnotation(row, a); });
  if (!page) return std::unexpected(std::move(page.error()));
  return AnnotationList{std::move(page->Items), page->More};
}

// The account and the id must both match, so an annotation of another account gives the same
// "annotation not found" as an id that does not exist.
errors::Result<Annotation> AnnotationDB::GetAnnotationByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::int32_t id) {
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = std::string(kSelect) +
                        "WHERE annotations.account_id = $1 AND annotations.annotation_id = $2 LIMIT 1",
                 .Params = {std::int64_t{*account}, std::int64_t{id}}};
  Annotation a;
  // The third message is more than text for the reader: saveAnnotation looks for "annotation not
  // found" to choose between insert and update. If the wording changes here it must change there
  // too, or saving a new annotation would fail.
  auto st = sqldb::ReadRow(ctx, q, {"unable to scan annotation by ID row", "unable to scan annotation by ID row",
                                    "annotation not found"},
                           &a.AnnotationID, &a.AnnotationCategoryID, &a.AnnotationCategory, &a.Title, &a.Description,
                           &a.StartOn, &a.StopOn, &a.CreatedOn, &a.LastModifiedOn, &a.LastModifiedBy, &a.AccountID);
  if (!st) return std::unexpected(std::move(st.error()));
  return a;
}

// The query filters on the annotation id alone, without the account, so the id should come from an
// annotation already read through the account filter. Only relations of type 'metrics' are given,
// in no set order. An annotation without any yields an empty list, not an error.
errors::Result<std::vector<std::string>> AnnotationDB::GetAnnotationRels(const request::Context& ctx,
                                                                         sqldb::SQLTX* tx, std::int32_t id) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = "SELECT annotation_rels.annotation_id, annotation_rels.rel_type, annotation_rels.rel_data "
                        "FROM annotation_rels WHERE annotation_rels.rel_type = 'metrics' "
                        "AND annotation_rels.annotation_id = $1",
                 .Params = {std::int64_t{id}}};
  auto rels = sqldb::ReadAllRows<AnnotationRel>(
      ctx, q,
      {"unable to query annotation relations data", "unable to scan annotation relation row",
       "unable to retrieve annotation relations data"},
      [](sqldb::SQLRows& row, AnnotationRel& rel) { return row.Scan(&rel.AnnotationID, &rel.RelType, &rel.RelData); });
  if (!rels) return std::unexpected(std::move(rels.error()));
  std::vector<std::string> out;
  out.reserve(rels->size());
  // Only the data column is wanted, so the strings are moved out of the rows, which are dropped on
  // return.
  for (auto& rel : *rels) out.push_back(std::move(rel.RelData));
  return out;
}

// Looks the name up within the account and inserts it when there is no match, so a repeated name
// gives the id made the first time. The same name under another account is a different category.
errors::Result<std::int32_t> AnnotationDB::categoryID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const std::string& name, std::int32_t account) {
  sqldb::Query find{.DB = sql_.get(), .Tx = tx,
                    .SQL = "SELECT annotation_categories.annotation_category_id, "
                           "annotation_categories.annotation_category, annotation_categories.account_id "
                           "FROM annotation_categories WHERE annotation_categories.annotation_category = $1 "
                           "AND annotation_categories.account_id = $2 LIMIT 1",
                    .Params = {name, std::int64_t{account}}};
  AnnotationCategory category;
  // Failure can show at two points: QueryRow reports that the query could not be run, while an
  // empty result shows only when the row is scanned.
  auto row = find.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan annotation category row"));
  auto st = (*row)->Scan(&category.AnnotationCategoryID, &category.Category, &category.AccountID);
  if (st) return category.AnnotationCategoryID;
  // Only an empty result leads on to the insert. Any other scan error is returned, since it does
  // not tell whether the category exists.
  if (!sqldb::IsNoRows(st.error())) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan annotation category row"));
  }
  // The insert text itself names no columns to return; the scan below expects id, name and
  // account, in the order of the field list passed here.
  sqldb::Query insert{.DB = sql_.get(), .Tx = tx,
                      .Base = "INSERT INTO annotation_categories (annotation_category, account_id) VALUES ($1, $2)",
                      .Fields = annotationCategoriesSearchFields(), .Params = {name, std::int64_t{account}},
                      .Count = 2, .Type = sqldb::QueryInsert};
  auto made = insert.QueryRow(ctx);
  if (!made) {
    return std::unexpected(errors::Wrap(made.error(), errors::ErrDatabase, "unable to scan save annotation category row"));
  }
  if (auto scanned = (*made)->Scan(&category.AnnotationCategoryID, &category.Category, &category.AccountID); !scanned) {
    return std::unexpected(
        errors::Wrap(scanned.error(), errors::ErrDatabase, "unable to scan save annotation category row"));
  }
  return category.AnnotationCategoryID;
}

// FOR UPDATE makes a second save or delete of the same row wait until the first transaction ends.
// An id that is 0 or belongs to another account matches no row, so nothing is locked and the
// answer is false rather than an error.
errors::Result<bool> AnnotationDB::lockAnnotation(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                                  std::int32_t account) {
  return sqldb::LockRow(ctx, tx, "SELECT annotation_id FROM annotations WHERE annotation_id = $1 AND account_id = $2 FOR UPDATE",
                        {std::int64_t{id}, std::int64_t{account}}, "invalid annotation lock query");
}

// Does the steps that need no row lock: validation, the account and user from the context, and the
// category. It then runs saveAnnotation in a transaction. Invalid values and a missing account or
// user are refused before the first SQL, so they cannot leave a new category behind.
errors::Result<Annotation> AnnotationDB::SaveAnnotation(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        const std::optional<Annotation>& given,
                                                        const std::optional<std::vector<std::string>>& rels) {
  if (!given) return std::unexpected(errors::Validation("annotation", "annotation", "<nil>"));
  Annotation a = *given;
  if (auto st = a.Validate(); !st) return std::unexpected(std::move(st.error()));
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  auto user = request::ContextUserID(ctx);
  if (!user) return std::unexpected(errors::Wrap(user.error(), errors::ErrForbidden, "unable to get user id from context"));

  // A name that is not empty wins over a category id given with it: with id 3 and a name stored
  // under id 8, the annotation is saved with 8. An absent or empty name leaves the given id as it
  // is.
  if (a.AnnotationCategory && !a.AnnotationCategory->empty()) {
    auto id = categoryID(ctx, tx, *a.AnnotationCategory, *account);
    if (!id) return std::unexpected(std::move(id.error()));
    a.AnnotationCategoryID = *id;
  }
  // Without a list the parameter is NULL, which unnest expands to no rows. On an update the stored
  // relations are still deleted, so leaving the list out clears them just as an empty list does.
  const sqldb::Param relArray = rels ? sqldb::Param(sqldb::TextArray(*rels)) : sqldb::Param(sqldb::Null{});
  return sqldb::InTransaction<Annotation>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) {
    return saveAnnotation(ctx, own, a, relArray, *account, *user);
  });
}

// The stored annotation decides the path. Without one, all required values must be in the request;
// with one, absent values are filled in from it and the merged result is checked. Both paths fill
// the same query, which is run once at the end and returns the id of the saved row.
errors::Result<Annotation> AnnotationDB::saveAnnotation(const request::Context& ctx, sqldb::SQLTX* tx, const Annotation& a,
                                                        const sqldb::Param& relArray, std::int32_t account,
                                                        std::int32_t user) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx};
  // Held to the commit: a save of the annotation under way commits first and is merged with, and
  // a delete under way leaves none to update (this save then goes on as one of a new annotation).
  if (auto locked = lockAnnotation(ctx, tx, a.AnnotationID, account); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  // Read after the lock and in the same transaction, so the values merged below cannot be changed
  // by another save before the update is written.
  auto stored = GetAnnotationByID(ctx, tx, a.AnnotationID);
  // Not found is told by the message text set in GetAnnotationByID and leads to an insert. Any
  // other error must stop here, or a failed read would be taken for a new annotation.
  if (!stored && !errors::ErrorHas(&stored.error(), "annotation not found")) {
    return std::unexpected(std::move(stored.error()));
  }
  // The given id plays no part in the insert: a request with id 7 that the account does not have
  // is stored under the id the database returns.
  if (!stored) {
    // A category id of 0 counts as missing here. The absent case is handled apart because there is
    // no value to put in the error.
    if (!a.AnnotationCategoryID || *a.AnnotationCategoryID < 1) {
      if (!a.AnnotationCategoryID) return std::unexpected(invalid("category", "<nil>"));
      return std::unexpected(errors::Validation("annotation", "category", *a.AnnotationCategoryID));
    }
    if (!a.StartOn) return std::unexpected(invalid("start", "must be provided"));
    if (!a.StopOn) return std::unexpected(invalid("stop", "must be provided"));
    // An annotation must last at least one second: start 100 with stop 100 is refused, stop 101
    // passes.
    if (*a.StopOn <= *a.StartOn) return std::unexpected(invalid("stop", "must be greater than start"));
    if (!a.Title || a.Title->empty()) return std::unexpected(invalid("title", "must be provided"));
    q.SQL = std::string(kInsert);
    // The order follows $1 to $8 of kInsert. kUpdate numbers its parameters differently, with the
    // annotation id first, so the two lists are not interchangeable.
    q.Params = {std::int64_t{*a.AnnotationCategoryID}, *a.Title, orNull(a.Description), *a.StartOn, *a.StopOn,
                std::int64_t{user}, std::int64_t{account}, relArray};
  } else {
    // Given values win over stored ones, and 0 or an empty title stands for a value found in
    // neither. The checks run on the merged result: with 100 to 200 stored and only a stop of 50
    // given, the pair becomes 100 and 50 and is refused.
    const std::int64_t start = a.StartOn.value_or(stored->StartOn.value_or(0));
    const std::int64_t stop = a.StopOn.value_or(stored->StopOn.value_or(0));
    // A title given as empty replaces the stored one and is then refused below; only an absent
    // title keeps what is stored.
    const std::string title = a.Title.value_or(stored->Title.value_or(""));
    const std::int32_t category = a.AnnotationCategoryID.value_or(stored->AnnotationCategoryID.value_or(0));
    // An absent description keeps the stored one, so clearing it takes an empty string, which is
    // saved as such.
    const std::optional<std::string> description = a.Description ? a.Description : stored->Description;
    if (start == 0) return std::unexpected(invalid("start", "must be provided"));
    if (stop == 0) return std::unexpected(invalid("stop", "must be provided"));
    if (stop <= start) return std::unexpected(invalid("stop", "must be greater than start"));
    if (title.empty()) return std::unexpected(invalid("title", "must be provided"));
    if (category == 0) return std::unexpected(invalid("category", "must be provided"));
    q.SQL = std::string(kUpdate);
    q.Params = {std::int64_t{a.AnnotationID}, std::int64_t{category}, title, orNull(description), start, stop,
                std::int64_t{user}, std::int64_t{account}, relArray};
  }
  auto row = q.QueryRow(ctx);
  // Checked before the query's own error, so that a request that was cancelled or ran out of time
  // is reported as that and not as a database failure.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan annotation save result"));
  std::int32_t id = 0;
  if (auto st = (*row)->Scan(&id); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan annotation save result"));
  }
  // Read back through tx because the new row is not yet visible outside it. This also picks up
  // what the database filled in: the timestamps and the joined category name.
  return GetAnnotationByID(ctx, tx, id);
}

// Locks and deletes in one transaction. Deleting an id the account does not have is not treated as
// an error at the lock; the statement then simply matches no rows.
errors::Result<std::int64_t> AnnotationDB::DeleteAnnotation(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::int32_t id) {
  auto account = accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  return sqldb::InTransaction<std::int64_t>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<std::int64_t> {
    // The annotation's row before its related rows, in the order a save takes them.
    if (auto locked = lockAnnotation(ctx, own, id, *account); !locked) return std::unexpected(std::move(locked.error()));
    sqldb::Query q{.DB = sql_.get(), .Tx = own, .SQL = std::string(kDelete),
                   .Params = {std::int64_t{id}, std::int64_t{*account}}, .Type = sqldb::QueryDelete};
    // The count is that of the outer DELETE on annotations. Relation rows removed by the WITH part
    // are not in it: an annotation with three relations counts as 1.
    return sqldb::ChangedRows(ctx, q.Exec(ctx), "invalid annotation delete query",
                              "unable to get delete annotation count");
  });
}

}  // namespace dravik::annotation::db
