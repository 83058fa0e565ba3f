// The tag resource: an account's tag catalogue listed, and a tag deleted from the account and from
// every object of the account that carries it. The service checks the caller's permission bits,
// runs the store (a deletion in one transaction), and turns stored tags into the API record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"
#include "tag/db/tag_record.h"
#include "tag/store.h"

namespace dravik::tag {

// The API record: "_cid" is "/tag/" followed by category:value (the category alone when the value
// is empty, the value alone when the category is), or empty for a tag of neither.
struct Tag {
  std::string CID{};  // "_cid"

  json::Value ToJSON() const;
  static Tag FromStored(const db::Tag& stored);
};

struct Tags {
  std::vector<Tag> List{};
  bool More = false;
};

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log);

  // The account's live tags for the raw URL query of a list request.
  errors::Result<Tags> GetTags(const request::Context& ctx, std::string_view rawQuery);
  // Deletes the tag in a transaction of its own; gives the number of catalogue rows marked
  // deleted. None marked is "NotFound" "tag not found", and what the deletion did still stands.
  errors::Result<std::int64_t> DeleteTag(const request::Context& ctx, std::string_view tag);

 private:
  errors::Result<std::int64_t> deleteInTransaction(const request::Context& ctx, std::string_view tag,
                                                   const logger::Data& data);

  std::shared_ptr<DB> db_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::tag
