// The acknowledgement resource as callers see it: the API record with its lenient reader and its
// validation, its conversion to and from the stored row, and the service that checks permissions,
// converts, saves in a transaction of its own and logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acknowledgement/db/ack_record.h"
#include "acknowledgement/store.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::acknowledgement {

struct Acknowledgement {
  std::string CID{};                               // "_cid": "/acknowledgement/" and the id
  std::string AcknowledgedBy{};                    // "_acknowledged_by": "/user/" and the id
  std::int64_t AcknowledgedOn = 0;                 // "_acknowledged_on", Unix seconds
  bool Active = false;                             // "_active"
  std::int64_t LastModified = 0;                   // "_last_modified"
  std::string LastModifiedBy{};                    // "_last_modified_by": "/user/" and the id
  std::optional<std::int64_t> AcknowledgedUntil{};  // "acknowledged_until"; null when 0
  std::string AlertCID{};                          // "alert": "/alert/" and the case id
  std::optional<std::string> Notes{};              // "notes"

  json::Value ToJSON() const;
  // Reads a JSON object leniently ("_active" as a flag text, "acknowledged_until" as a duration
  // from now), then validates the record; every refusal is an own error naming the key.
  static errors::Result<Acknowledgement> FromJSON(const json::Value& value);
  // The identifier texts, when given, in their resource forms.
  errors::Status Validate() const;
};

struct Acknowledgements {
  std::vector<Acknowledgement> List{};
  bool More = false;
};

// None for an absent record.
errors::Result<std::optional<db::Ack>> acknowledgementToDB(const Acknowledgement* record);
Acknowledgement acknowledgementFromDB(const db::Ack& row);

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log);

  errors::Result<Acknowledgements> GetAcknowledgements(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<Acknowledgement> GetAcknowledgementByID(const request::Context& ctx, std::int32_t id);
  // Creates or updates the acknowledgement of the record's alert; gives it as stored.
  errors::Result<Acknowledgement> SaveAcknowledgement(const request::Context& ctx, const Acknowledgement* record);

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::acknowledgement
