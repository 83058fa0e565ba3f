// The check move routes: GET "/check_move" lists the account's moves, POST files one, and
// "/check_move/<check id>" reads, changes (PUT) or cancels (DELETE) the move of that check. Every
// other method or path under "/check_move" is answered 404.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "check/move.h"
#include "server/resource_path.h"
#include "server/routes/check.h"
#include "server/server.h"

namespace dravik::server {
namespace {

constexpr std::string_view kMovePrefix = "/check_move/";

errors::Result<std::optional<check::CheckMove>> decodeMove(const Request& r) {
  return decodeRecordBody<check::CheckMove>(r);
}

// A move is named by its check's id; "current" names nothing here.
errors::Result<std::int32_t> moveID(const Request& r) {
  auto rest = pathRest(r, kMovePrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

void GetCheckMoves(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto moves = (*svc)->GetCheckMoves(r.Ctx, r.RawQuery);
  if (!moves) return s.RespondError(moves.error(), w, r);
  if (moves->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  json::Value list = json::Value::array();
  for (const auto& m : moves->List) list.push_back(m.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

void GetCheckMoveByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = moveID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto move = (*svc)->GetCheckMoveByID(r.Ctx, *id);
  if (!move) return s.RespondError(move.error(), w, r);
  writeJSONAnswer(s, w, r, 200, move->ToJSON());
}

// The check comes from "check_id" alone; filing again without an error text makes the move pending.
void PostCheckMove(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto body = decodeMove(r);
  if (!body) return s.RespondError(body.error(), w, r);
  if (*body) {
    (*body)->CID.clear();
    if (!(*body)->Error) (*body)->Error = "";
  }
  auto saved = (*svc)->SaveCheckMove(r.Ctx, *body ? &**body : nullptr);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

// The path names the check; an absent error text keeps the stored one.
void PutCheckMoveByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = moveID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto body = decodeMove(r);
  if (!body) return s.RespondError(body.error(), w, r);
  if (*body) (*body)->CID = std::string(kMovePrefix) + std::to_string(*id);
  auto saved = (*svc)->SaveCheckMove(r.Ctx, *body ? &**body : nullptr);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void DeleteCheckMoveByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = moveID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto removed = (*svc)->DeleteCheckMove(r.Ctx, *id);
  if (!removed) return s.RespondError(removed.error(), w, r);
  writeJSONAnswer(s, w, r, 200, deleteAnswer(*id, "check move deleted", *removed));
}

}  // namespace

void Server::CheckMoveHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  const bool list = path == "/check_move" || path == kMovePrefix;
  const bool one = path.starts_with(kMovePrefix) && path.size() > kMovePrefix.size();
  using Handler = void (*)(Server&, ResponseWriter&, Request&);
  Handler handler = nullptr;
  if (r.Method == "GET") handler = list ? GetCheckMoves : one ? GetCheckMoveByID : nullptr;
  else if (r.Method == "POST" && list) handler = PostCheckMove;
  else if (r.Method == "PUT" && one) handler = PutCheckMoveByID;
  else if (r.Method == "DELETE" && one) handler = DeleteCheckMoveByID;
  if (handler == nullptr) return NotFoundHandler(w, r);
  makeHandler("check_move", r.Method, true, true, [this, handler](ResponseWriter& w2, Request& r2) {
    handler(*this, w2, r2);
  })(w, r);
}

}  // namespace dravik::server
