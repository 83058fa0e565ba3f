// Filing, reading and cancelling check moves. Filing fixes the agents at that moment: the check's
// current one and the one the new broker would take it on; the worker performs the move later.
#include <nlohmann/json.hpp>

#include "check/service.h"
#include "request/accessors.h"

namespace dravik::check {

namespace {

// Closes a request with one debug record; a null err means success.
void processed(logger::Logger& log, const request::Context& ctx, const logger::Data& data, const errors::Error* err) {
  log.Write(ctx, logger::LvlDebug, err ? logger::ErrorArg(*err) : logger::ErrorArg(), &data, "request processed");
}

}  // namespace

errors::Result<CheckMoves> Service::GetCheckMoves(const request::Context& ctx, std::string_view rawQuery) {
  // Permission comes first, so a refused caller causes no store access and no "request processed"
  // record.
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckMoves"}, {"query", std::string(rawQuery)}};
  // The work sits in a lambda called on the spot, so that its early returns still pass through the
  // closing log record below. The other methods with several failure paths do the same.
  auto result = [&]() -> errors::Result<CheckMoves> {
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto stored = db_->GetCheckMoves(ctx, nullptr, *req);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get check moves");
      return std::unexpected(stored.error());
    }
    CheckMoves out;
    // More is handed on from the store, which tells the caller that the page is not the last.
    out.More = stored->More;
    out.List.reserve(stored->Moves.size());
    for (const auto& m : stored->Moves) out.List.push_back(checkMoveFromDB(m));
    return out;
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

errors::Result<CheckMove> Service::GetCheckMoveByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetCheckMoveByID"}, {"id", id}};
  auto result = [&]() -> errors::Result<CheckMove> {
    // Ids start at 1; zero and negative values are refused before the store is asked.
    if (id <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid id: " + std::to_string(id)));
    auto stored = db_->GetCheckMoveByID(ctx, nullptr, id);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get check by ID");
      return std::unexpected(stored.error());
    }
    return checkMoveFromDB(*stored);
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

errors::Result<CheckMove> Service::SaveCheckMove(const request::Context& ctx, const CheckMove* move) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  // Built before the null test below, so a null move has to be logged as a JSON null here and not
  // dereferenced.
  const logger::Data data{{"procedure", "SaveCheckMove"}, {"check_move", move ? move->ToJSON() : json::Value()}};
  auto result = [&]() -> errors::Result<CheckMove> {
    if (move == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "check move cannot be nil"));
    auto row = checkMoveToDB(*move);
    if (!row) {
      // A move that does not convert is the caller's mistake and is logged as a warning; failures
      // of the lookups and the store are logged as errors.
      log_->Write(ctx, logger::LvlWarn, row.error(), &data, "invalid check move");
      return std::unexpected(row.error());
    }
    // The check must exist, and its record supplies the agent it is on now.
    auto check = db_->GetCheckBundleCheckByID(ctx, nullptr, row->CheckID);
    if (!check) {
      log_->Write(ctx, logger::LvlError, check.error(), &data, "unable to get check");
      return std::unexpected(check.error());
    }
    // The current agent id has to be copied first: getCheckTavo works on the same check record,
    // and TavoID is read from it again afterwards as the target agent. Swapping the two steps
    // would lose the origin of the move.
    row->FromTavoID = check->TavoID;
    if (auto cn = getCheckTavo(ctx, *check, row->NewBrokerID); !cn) {
      log_->Write(ctx, logger::LvlError, cn.error(), &data, "unable to get new check tavo id");
      return std::unexpected(cn.error());
    }
    row->ToTavoID = check->TavoID;
    auto saved = db_->SaveCheckMove(ctx, nullptr, &*row);
    if (!saved) {
      log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save check move");
      return std::unexpected(saved.error());
    }
    // The answer is built from the row the store returned, not from the caller's move.
    return checkMoveFromDB(*saved);
  }();
  processed(*log_, ctx, data, result ? nullptr : &result.error());
  return result;
}

errors::Result<std::int64_t> Service::DeleteCheckMove(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteCheckMove"}, {"id", id}};
  // The store's count is returned unchanged, and a failure is both logged and returned.
  auto removed = db_->DeleteCheckMove(ctx, nullptr, id);
  if (!removed) log_->Write(ctx, logger::LvlError, removed.error(), &data, "unable to delete check move");
  processed(*log_, ctx, data, removed ? nullptr : &removed.error());
  return removed;
}

}  // namespace dravik::check
