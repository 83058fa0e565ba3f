// The read-only check operations.
#include "check/db/check_db.h"

#include <nlohmann/json.hpp>
#include "check/service.h"
#include "config/keys_service.h"
#include "request/accessors.h"
#include "toolkit/uuid.h"

namespace dravik::check {

namespace {

// Closes a request with one debug entry. A null `err` means success and logs an empty error
// argument; a failure is logged at the same debug level, since the more severe entries are written
// where the failure arises.
void processed(logger::Logger& log, const request::Context& ctx, const logger::Data& data, const errors::Error* err) {
  log.Write(ctx, logger::LvlDebug, err ? logger::ErrorArg(*err) : logger::ErrorArg(), &data, "request processed");
}

}  // namespace

// The permission test stands before the log data and the lambda, so a refused caller gets the
// error with no entry from this method. The lambda gathers the later exits into one result, which
// lets a single `processed` call cover success and failure alike.
errors::Result<Checks> Service::GetChecks(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetChecks"}, {"query", std::string(rawQuery)}};
  auto result = [&]() -> errors::Result<Checks> {
    // A query that cannot be parsed gets no entry of its own; its error shows up in the closing
    // debug entry.
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto stored = db_->GetChecks(ctx, nullptr, *req);
    if (!stored) {
      // Logs the query as it was parsed, while the outer data holds the raw text the caller sent.
      const logger::Data fields{{"procedure", "GetChecks"}, {"query", req->ToJSON()}};
      log_->Write(ctx, logger::LvlError, stored.error(), &fields, "unable to get checks");
      return std::unexpected(stored.error());
    }
    // Read once before the loop, so that all checks of one answer are built with the same install
    // type.
    std::string installType = config::ServiceInstallType();
    Checks out;
    out.More = stored->More;
    out.List.reserve(stored->Checks.size());
    // Each stored check is moved from, so `stored->Checks` must not be read after this loop.
    for (auto& c : stored->Checks) out.List.push_back(checkFromDB(std::move(c), installType));
    return out;
  }();
  // The pointer refers into `result`, so the entry has to be written before `result` is returned.
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

errors::Result<Check> Service::GetCheckByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckByID"}, {"id", id}};
  auto result = [&]() -> errors::Result<Check> {
    // Zero and negative ids are refused before the database is asked, and logged as a warning,
    // whereas a failed lookup is logged as an error.
    if (id <= 0) {
      auto err = errors::New(errors::ErrInvalidValue, "invalid id: " + std::to_string(id));
      log_->Write(ctx, logger::LvlWarn, err, &data, "invalid check id");
      return std::unexpected(std::move(err));
    }
    auto stored = db_->GetCheckByID(ctx, nullptr, id);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get check by ID");
      return std::unexpected(stored.error());
    }
    return checkFromDB(std::move(*stored), config::ServiceInstallType());
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

errors::Result<Check> Service::GetCheckByUUID(const request::Context& ctx, std::string_view uuid) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckByUUID"}, {"uuid", std::string(uuid)}};
  auto result = [&]() -> errors::Result<Check> {
    // Parsing serves as a format test; the lookup below receives the caller's own text, not the
    // parsed form.
    if (auto parsed = toolkit::ParseUUID(uuid); !parsed) {
      auto err = errors::WrapForeign({parsed.error().message, {}}, errors::ErrInvalidValue,
                                     "invalid uuid: " + std::string(uuid));
      log_->Write(ctx, logger::LvlWarn, err, &data, "invalid check uuid");
      return std::unexpected(std::move(err));
    }
    auto stored = db_->GetCheckByUUID(ctx, nullptr, uuid);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get check by UUID");
      return std::unexpected(stored.error());
    }
    return checkFromDB(std::move(*stored), config::ServiceInstallType());
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

// Logs less than its siblings: there is no closing debug entry, and a malformed UUID is returned
// without a log entry. A failed lookup is logged and then returned unchanged.
errors::Result<std::int32_t> Service::GetCheckID(const request::Context& ctx, std::string_view uuid) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckID"}, {"uuid", std::string(uuid)}};
  if (auto parsed = toolkit::ParseUUID(uuid); !parsed) {
    return std::unexpected(errors::WrapForeign({parsed.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid uuid: " + std::string(uuid)));
  }
  auto id = db_->GetCheckID(ctx, nullptr, uuid);
  if (!id) log_->Write(ctx, logger::LvlError, id.error(), &data, "unable to get check by UUID");
  return id;
}

errors::Result<std::vector<CheckCount>> Service::GetCheckCounts(const request::Context& ctx, bool bundles) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckCounts"}};
  auto result = [&]() -> errors::Result<std::vector<CheckCount>> {
    auto stored = db_->GetCheckCounts(ctx, nullptr, bundles);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get check counts");
      return std::unexpected(stored.error());
    }
    // `*stored` is not itself a local variable, so without the explicit move the whole vector
    // would be copied.
    return std::move(*stored);
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

}  // namespace dravik::check
