// The account routes. The public listener reads and changes accounts and answers the sample rate;
// the internal listener alone creates, cancels and changes an account's data URL, and passes
// everything else on to the public routes.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/sample_rate.h"
#include "account/service.h"
#include "json/json.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "server/resource_path.h"
#include "server/routes/account.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// The closing slash keeps "/accounts" from passing as an account path, and putAccountByID appends
// the number straight to it to form a CID.
constexpr std::string_view kAccountPrefix = "/account/";

// Puts the concrete service behind the interface the handlers use. Create and save take a
// reference here and pass its address on, so the service gets a non-null pointer that the handlers
// keep valid only for the length of the call.
class AccountServiceAdapter final : public AccountService {
 public:
  explicit AccountServiceAdapter(std::shared_ptr<account::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<account::Account> CreateAccount(const request::Context& ctx, const account::Account& v) override {
    return svc_->CreateAccount(ctx, &v);
  }
  errors::Status DeleteAccount(const request::Context& ctx, std::int32_t accountID) override {
    return svc_->DeleteAccount(ctx, accountID);
  }
  errors::Result<account::Account> GetAccountByID(const request::Context& ctx, std::int32_t accountID) override {
    return svc_->GetAccountByID(ctx, accountID);
  }
  errors::Result<std::optional<data::DF4Result>> GetSampleRate(const request::Context& ctx,
                                                                  std::string_view rawQuery) override {
    return svc_->GetSampleRate(ctx, rawQuery);
  }
  errors::Result<bool> IsAccountHost(const request::Context& ctx, std::int32_t accountID,
                                     std::string_view host) override {
    return svc_->IsAccountHost(ctx, accountID, host);
  }
  errors::Result<account::Account> SaveAccount(const request::Context& ctx, const account::Account& v) override {
    return svc_->SaveAccount(ctx, &v);
  }

 private:
  std::shared_ptr<account::Service> svc_;
};

// The lambda offers pathID the account of the request context and is evaluated only if pathID
// calls it. It holds the request by reference, so it must not be kept beyond this call.
errors::Result<std::int32_t> accountID(const Request& r) {
  return pathID(r, kAccountPrefix, [&r] { return request::ContextAccountID(r.Ctx); });
}

// The raw query goes to the service, while the "format" parameter matters only to
// SampleRateAnswer, which shapes the result. Each failing step returns straight after
// RespondError, so the request gets one answer; the other handlers here keep the same rule.
void GetAccountSampleRate(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getAccountService, "account");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto result = (*svc)->GetSampleRate(r.Ctx, r.RawQuery);
  if (!result) return s.RespondError(result.error(), w, r);
  auto body = account::SampleRateAnswer(*result, r.QueryValue("format"));
  if (!body) return s.RespondError(body.error(), w, r);
  writeJSONAnswer(s, w, r, 200, *body);
}

// Lists at most one account, the one the request context belongs to; no id is read from the path.
void GetAccounts(Server& s, ResponseWriter& w, Request& r) {
  auto id = request::ContextAccountID(r.Ctx);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getAccountService, "account");
  if (!svc) return s.RespondError(svc.error(), w, r);
  json::Value list = json::Value::array();
  auto found = (*svc)->GetAccountByID(r.Ctx, *id);
  // The not-found case is told apart by the error's text. Any error containing "account not found"
  // gives an empty array with status 200, so rewording that message in the account service would
  // turn the empty list into an error answer.
  if (found) {
    list.push_back(found->ToJSON());
  } else if (found.error().Text().find("account not found") == std::string::npos) {
    // A missing account and one the caller may not read both list as nothing.
    return s.RespondError(found.error(), w, r);
  }
  writeJSONAnswer(s, w, r, 200, list);
}

// Unlike its neighbours this writes the record straight into a string instead of building a
// json::Value first. The stream refers to that string, so nothing may be written through it once
// the text has been moved into the answer.
void GetAccountByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = accountID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getAccountService, "account");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto found = (*svc)->GetAccountByID(r.Ctx, *id);
  if (!found) return s.RespondError(found.error(), w, r);
  std::string text;
  json::Stream out(text);
  found->WriteJSON(out);
  writeJSONText(s, w, r, 200, std::move(text));
}

// Only the internal listener may change where an account's data lives.
void putAccountByID(Server& s, ResponseWriter& w, Request& r, bool internal) {
  auto id = accountID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto body = decodeBody<account::Account>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // The path decides which account is saved: a PUT to "/account/12" whose body names "/account/99"
  // is saved as "/account/12".
  body->CID = std::string(kAccountPrefix) + std::to_string(*id);
  // Cleared after decoding and before the save, so a data URL in a public caller's body never
  // reaches the service.
  if (!internal) body->KavuDataURL.reset();
  auto svc = resourceService(s, getAccountService, "account");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto saved = (*svc)->SaveAccount(r.Ctx, *body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

// The body is decoded before the service is built, so a malformed one is refused without that
// work. A created account is answered with 200 and the stored record, whose CID the caller learns
// from it.
void PostAccountInternal(Server& s, ResponseWriter& w, Request& r) {
  auto body = decodeBody<account::Account>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  auto svc = resourceService(s, getAccountService, "account");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto created = (*svc)->CreateAccount(r.Ctx, *body);
  if (!created) return s.RespondError(created.error(), w, r);
  writeJSONAnswer(s, w, r, 200, created->ToJSON());
}

// Success is a bare 204, written directly because there is no body to encode.
void DeleteAccountByIDInternal(Server& s, ResponseWriter& w, Request& r) {
  auto id = accountID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getAccountService, "account");
  if (!svc) return s.RespondError(svc.error(), w, r);
  if (auto st = (*svc)->DeleteAccount(r.Ctx, *id); !st) return s.RespondError(st.error(), w, r);
  w.WriteHeader(204);
}

// Only asks for something after the slash: "/account/7" passes, and so does "/account/abc", whose
// id is judged later by accountID. "/account/" itself counts as the collection.
bool isByID(std::string_view path) { return path.starts_with(kAccountPrefix) && path.size() > kAccountPrefix.size(); }
bool isCollection(std::string_view path) { return path == "/account" || path == kAccountPrefix; }

}  // namespace

AccountServiceFactory getAccountService = [](Server& s) -> std::shared_ptr<AccountService> {
  // The account service sees only the gateway's ZELK query; a gateway without it leaves the sample
  // rate unavailable.
  auto view = std::dynamic_pointer_cast<account::Lumbra>(s.Lumbra());
  auto svc = account::NewService(s.Log(), s.SQL(), std::move(view), s.Cache());
  // A null service has to come back as null. Wrapped in an adapter it would look usable to the
  // handlers and be dereferenced at the first call.
  if (!svc) return nullptr;
  return std::make_shared<AccountServiceAdapter>(std::move(svc));
};

// Chooses the route first and wraps it in the chain once, at the end. A request that fits no route
// returns early, because NotFoundHandler brings a chain of its own.
void Server::AccountHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  Handler route;
  // Tested before the by-id route, since "/account/sample_rate" also satisfies isByID and its last
  // part would be read as an account number.
  if (r.Method == "GET" && (path == "/account/sample_rate" || path == "/account/sample_rate/")) {
    route = [this](ResponseWriter& w2, Request& r2) { GetAccountSampleRate(*this, w2, r2); };
  } else if (r.Method == "GET" && isCollection(path)) {
    route = [this](ResponseWriter& w2, Request& r2) { GetAccounts(*this, w2, r2); };
  } else if (r.Method == "GET" && isByID(path)) {
    route = [this](ResponseWriter& w2, Request& r2) { GetAccountByID(*this, w2, r2); };
  } else if (r.Method == "PUT" && isByID(path)) {
    // The false marks the public listener, which makes putAccountByID drop the data URL.
    route = [this](ResponseWriter& w2, Request& r2) { putAccountByID(*this, w2, r2, false); };
  } else {
    return NotFoundHandler(w, r);
  }
  makeHandler("account", r.Method, true, true, std::move(route))(w, r);
}

// PUT is caught here, so on this listener it runs with the internal flag and keeps the data URL;
// the public PUT branch is not reached from here. GET requests go on to AccountHandler.
void Server::AccountInternalHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  Handler route;
  if (r.Method == "POST" && isCollection(path)) {
    route = [this](ResponseWriter& w2, Request& r2) { PostAccountInternal(*this, w2, r2); };
  } else if (r.Method == "DELETE" && isByID(path)) {
    route = [this](ResponseWriter& w2, Request& r2) { DeleteAccountByIDInternal(*this, w2, r2); };
  } else if (r.Method == "PUT" && isByID(path)) {
    route = [this](ResponseWriter& w2, Request& r2) { putAccountByID(*this, w2, r2, true); };
  } else {
    // Returns before the makeHandler below, since AccountHandler builds its own chain and the
    // request should pass through just one.
    return AccountHandler(w, r);
  }
  makeHandler("account", r.Method, true, true, std::move(route))(w, r);
}

}  // namespace dravik::server
