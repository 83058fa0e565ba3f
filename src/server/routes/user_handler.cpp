// The user routes: GET "/user" lists the users the caller may see, GET and PUT of "/user/<id>" or
// "/user/current" read and change one user.
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "server/resource_path.h"
#include "server/routes/user.h"
#include "server/server.h"
#include "user/user.h"

namespace dravik::server {
namespace {

// Reads and changes users through a service that getUserService makes while the request is
// handled. UserHandler picks one of three route functions and runs it through makeHandler; those
// for a single user settle the id first, and the PUT route also the body, so a bad request ends
// before a service is built. Each step that fails sends its error and returns. This adapter
// forwards to the concrete service and relies on a non-null pointer.
class UserServiceAdapter final : public UserService {
 public:
  explicit UserServiceAdapter(std::shared_ptr<user::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<user::User> GetUserByID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetUserByID(ctx, id);
  }
  errors::Result<user::Users> GetUsers(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetUsers(ctx, rawQuery);
  }
  errors::Result<user::User> SaveUser(const request::Context& ctx, const user::User& u) override {
    return svc_->SaveUser(ctx, u);
  }

 private:
  std::shared_ptr<user::Service> svc_;
};

// The caller's own id is passed as a function, so the context is read only if pathID asks for it.
errors::Result<std::int32_t> userID(const Request& r) {
  return pathID(r, user::kUserPrefix, [&r] { return request::ContextUserID(r.Ctx); });
}

void GetUsers(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getUserService, "user");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto users = (*svc)->GetUsers(r.Ctx, r.RawQuery);
  if (!users) return s.RespondError(users.error(), w, r);
  if (users->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  json::Value list = json::Value::array();
  for (const auto& u : users->List) list.push_back(u.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

void GetUserByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = userID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getUserService, "user");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto found = (*svc)->GetUserByID(r.Ctx, *id);
  if (!found) return s.RespondError(found.error(), w, r);
  writeJSONAnswer(s, w, r, 200, found->ToJSON());
}

void PutUserByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = userID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto body = decodeBody<user::User>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // The id from the path replaces whatever id the body carried, so a body cannot direct the save
  // to another user. For id 42 the record gets the prefix followed by 42, and a caller who was
  // resolved from the context gets the number too.
  body->CID = std::string(user::kUserPrefix) + std::to_string(*id);
  auto svc = resourceService(s, getUserService, "user");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto saved = (*svc)->SaveUser(r.Ctx, *body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

}  // namespace

// A failed build is passed on as null, because an adapter holding null would dereference it.
UserServiceFactory getUserService = [](Server& s) -> std::shared_ptr<UserService> {
  auto svc = user::NewService(s.Log(), s.SQL(), s.Cache());
  if (!svc) return nullptr;
  return std::make_shared<UserServiceAdapter>(std::move(svc));
};

void Server::UserHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  // The prefix with nothing after it is not an id; with GET it lists the users, with PUT it is not
  // found.
  const bool byID = path.starts_with(user::kUserPrefix) && path.size() > user::kUserPrefix.size();
  Handler route;
  if (r.Method == "GET" && (path == "/user" || path == user::kUserPrefix)) {
    route = [this](ResponseWriter& w2, Request& r2) { GetUsers(*this, w2, r2); };
  } else if (r.Method == "GET" && byID) {
    route = [this](ResponseWriter& w2, Request& r2) { GetUserByID(*this, w2, r2); };
  } else if (r.Method == "PUT" && byID) {
    route = [this](ResponseWriter& w2, Request& r2) { PutUserByID(*this, w2, r2); };
  } else {
    return NotFoundHandler(w, r);
  }
  // The last branch above has returned already, so route holds a function whenever this line is
  // reached.
  makeHandler("user", r.Method, true, true, std::move(route))(w, r);
}

}  // namespace dravik::server
