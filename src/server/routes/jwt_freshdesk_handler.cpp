// The help-desk sign-on routes: the login redirect (no authentication) and the authenticated
// redirect back to the help desk with a signed token.
#include <algorithm>
#include <utility>

#include "logger/log.h"
#include "request/accessors.h"
#include "server/routes/jwt_freshdesk.h"
#include "server/routes/jwt_freshdesk_service.h"
#include "server/server.h"
#include "toolkit/url_query.h"

namespace dravik::server {

namespace {

// Takes a browser through the help desk's sign-on with two redirects. The login route puts state
// and nonce into the auth URL and hands that whole URL to the login page as whereTo; the auth
// route takes the same two arguments, reads the user of the request and redirects with a signed
// token. Both first require a ready service, then a non-empty state and nonce. The server methods
// at the end match method and path and run these handlers inside makeHandler.
errors::Result<std::string> getQueryArg(const Request& r, std::string_view key) {
  std::string value = r.QueryValue(key);
  if (value.empty())
    return std::unexpected(
        errors::New(errors::ErrInvalidParameter, fmt::format("invalid request missing '{}' argument", key)));
  return value;
}

// A URL split at its query: what comes before "?", the query, and the fragment with its "#".
struct URLParts {
  std::string base;
  std::string query;
  std::string fragment;
};

URLParts splitURL(std::string_view url) {
  URLParts parts;
  // The fragment is cut off first, because a "?" after "#" belongs to the fragment: "a?b=1#c?d"
  // gives base "a", query "b=1" and fragment "#c?d".
  std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(url.substr(hash));
    url = url.substr(0, hash);
  }
  std::size_t question = url.find('?');
  // Without a "?" the position is npos, so base takes all that is left and query stays empty.
  parts.base = std::string(url.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(url.substr(question + 1));
  return parts;
}

// The URL with the given query values set (others kept), the query encoded again with its keys
// in order.
errors::Result<std::string> withQueryValues(std::string_view url,
                                            std::initializer_list<std::pair<std::string_view, std::string_view>> set) {
  URLParts parts = splitURL(url);
  auto values = toolkit::ParseQuery(parts.query);
  if (!values) return std::unexpected(errors::New(errors::ErrServer, values.error().message));
  // Assigning replaces the values the URL already had for that key, so a configured state or nonce
  // doesn't stay beside the request's own.
  for (const auto& [key, value] : set) (*values)[std::string(key)] = {std::string(value)};
  // Puts back the "?" that splitURL dropped. The fragment must come last, or the query would
  // become part of it.
  return parts.base + "?" + toolkit::EncodeQuery(*values) + parts.fragment;
}

// Padding "=" is not accepted, as the parts of a signed token carry none; it therefore ends a
// candidate in maskTokens.
bool base64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The address with every signed token in it replaced, for the log: the help-desk token does not
// expire, so it never reaches a log line. A token is three base64url parts joined by dots whose
// header begins as a JSON object ("eyJ"), whatever the name of the parameter that carries it.
std::string maskTokens(std::string_view url) {
  std::string out;
  std::size_t pos = 0;
  while (pos < url.size()) {
    // In "t=eyJa.b.c&s=1" the candidate starts at 2 and the scan stops at "&" with two dots
    // counted, which gives "t=[REDACTED]&s=1". A third dot would also stop the scan.
    std::size_t at = url.find("eyJ", pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at;
    int dots = 0;
    while (end < url.size() && (base64URLChar(url[end]) || (url[end] == '.' && dots < 2))) {
      if (url[end] == '.') ++dots;
      ++end;
    }
    out.append(url.substr(pos, at - pos));
    // With fewer than two dots it is no token, and a base64url character just before "eyJ" means
    // the match began inside a longer word. Both are copied unchanged.
    if (dots == 2 && (at == 0 || !base64URLChar(url[at - 1])))
      out += "[REDACTED]";
    else
      out.append(url.substr(at, end - at));
    // "eyJ" itself passes base64URLChar, so end is at least three past at and each turn moves
    // forward.
    pos = end;
  }
  out.append(url.substr(std::min(pos, url.size())));
  return out;
}

void redirect(ResponseWriter& w, const std::string& location) {
  // A 303 has the client fetch this location with GET.
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

}  // namespace

namespace {

void GetJWTFreshdeskAuthURL(Server& s, ResponseWriter& w, Request& r) {
  auto svc = getJWTFreshdeskService(s);
  if (!svc || !svc->Ready())
    return s.RespondError(errors::New(errors::ErrServer, "invalid jwt freshdesk service (not ready)"), w, r);
  // A bare "state=" is refused as well, since getQueryArg treats an empty value as a missing one.
  auto state = getQueryArg(r, "state");
  if (!state) return s.RespondError(errors::New(errors::ErrInvalidParameter, "missing state"), w, r);
  auto nonce = getQueryArg(r, "nonce");
  if (!nonce) return s.RespondError(errors::New(errors::ErrInvalidParameter, "missing nonce"), w, r);

  std::string login = svc->JWTLoginURL();
  // Emptiness is tested apart from CheckURL, which accepts an empty text.
  if (login.empty()) return s.RespondError(errors::New(errors::ErrServer, "invalid login url (empty"), w, r);
  if (!jwt::freshdesk::CheckURL(login))
    return s.RespondError(errors::New(errors::ErrServer, "unable to parse login url"), w, r);
  std::string authURL = svc->JWTAuthURL();
  if (authURL.empty()) return s.RespondError(errors::New(errors::ErrServer, "invalid auth url (empty"), w, r);
  if (!jwt::freshdesk::CheckURL(authURL))
    return s.RespondError(errors::New(errors::ErrServer, "unable to parse auth url"), w, r);

  // The auth URL must be finished first, because it becomes a single value of the login URL and
  // its query is encoded a second time. With auth "/a", login "/l", state "s" and nonce "n",
  // whereTo is "/a?nonce=n&state=s" and the location "/l?whereTo=%2Fa%3Fnonce%3Dn%26state%3Ds".
  auto whereTo = withQueryValues(authURL, {{"state", *state}, {"nonce", *nonce}});
  if (!whereTo) return s.RespondError(errors::New(errors::ErrServer, "unable to parse auth url"), w, r);
  auto location = withQueryValues(login, {{"whereTo", *whereTo}});
  if (!location) return s.RespondError(errors::New(errors::ErrServer, "unable to parse login url"), w, r);
  s.Log()->Debugf("jwt login redirect {} {}", *location, 303);
  redirect(w, *location);
}

void GetJWTFreshdeskAuthToken(Server& s, ResponseWriter& w, Request& r) {
  auto svc = getJWTFreshdeskService(s);
  if (!svc || !svc->Ready())
    return s.RespondError(errors::New(errors::ErrServer, "invalid jwt freshdesk service (not ready)"), w, r);
  // The user is taken from the request context and not from an argument, so the token is for the
  // identity the context holds. Without an id, or when the user can't be read below, the client
  // gets the not-found answer and the reason goes to the log alone.
  auto userID = request::ContextUserID(r.Ctx);
  if (!userID) {
    s.Log()->Errorf("invalid jwt freshdesk request getting userid ({})", userID.error().Text());
    return s.NotFoundHandler(w, r);
  }
  auto state = getQueryArg(r, "state");
  if (!state) return s.RespondError(errors::New(errors::ErrInvalidParameter, "missing state"), w, r);
  auto nonce = getQueryArg(r, "nonce");
  if (!nonce) return s.RespondError(errors::New(errors::ErrInvalidParameter, "missing nonce"), w, r);

  // Read only after both arguments are present, so an incomplete request causes no lookup.
  auto user = getFreshdeskUser(s, r.Ctx, *userID);
  if (!user) {
    s.Log()->Errorf("invalid jwt freshdesk request getting user ({})", user.error().Text());
    return s.NotFoundHandler(w, r);
  }
  auto url = svc->JWTRedirectURL(r.Ctx, *state, *nonce, *user);
  if (!url)
    return s.RespondError(errors::New(errors::ErrServer, "unable to create redirect url: " + url.error().Msg), w, r);
  s.Log()->Debugf("jwt auth redirect {} {}", maskTokens(*url), 303);
  redirect(w, *url);
}

// The process-wide sign-on service behind the routes' interface; a service that could not be built
// answers not ready.
class FreshdeskAdapter final : public JWTFreshdeskService {
 public:
  // The service may be null, since NewService gives null when loading fails; the methods below
  // test for it.
  explicit FreshdeskAdapter(std::shared_ptr<jwt::freshdesk::Service> svc) : svc_(std::move(svc)) {}

  std::string JWTAuthURL() override { return svc_ ? svc_->JWTAuthURL() : std::string(); }
  std::string JWTLoginURL() override { return svc_ ? svc_->JWTLoginURL() : std::string(); }
  errors::Result<std::string> JWTRedirectURL(const request::Context& ctx, std::string_view state,
                                             std::string_view nonce, const FreshdeskUser& user) override {
    if (!svc_) return std::unexpected(errors::New(errors::ErrServer, "jwt service is not available"));
    return svc_->JWTRedirectURL(ctx, state, nonce, user);
  }
  bool Ready() override { return svc_ && svc_->Ready(); }

 private:
  std::shared_ptr<jwt::freshdesk::Service> svc_;
};

}  // namespace

// Wraps the one shared service in a new adapter at each call. The adapter is not null even when
// the service is, so the handlers learn of a failed load through Ready.
JWTFreshdeskServiceFactory getJWTFreshdeskService = [](Server& s) -> std::shared_ptr<JWTFreshdeskService> {
  return std::make_shared<FreshdeskAdapter>(jwt::freshdesk::NewService(s.Log()));
};

void Server::JWTLoginFreshdeskHandler(ResponseWriter& w, Request& r) {
  if (r.Method == "GET" && (r.Path == "/jwt/freshdesk/login" || r.Path == "/jwt/freshdesk/login/"))
    return makeHandler("jwt_freshdesk_login", "GET", false, true,
                       [this](ResponseWriter& w2, Request& r2) { GetJWTFreshdeskAuthURL(*this, w2, r2); })(w, r);
  NotFoundHandler(w, r);
}

// Runs with authentication, unlike the login route, because the handler needs a user id in the
// request context.
void Server::JWTAuthFreshdeskHandler(ResponseWriter& w, Request& r) {
  if (r.Method == "GET" && (r.Path == "/jwt/freshdesk/auth" || r.Path == "/jwt/freshdesk/auth/"))
    return makeHandler("jwt_freshdesk_auth", "GET", true, true,
                       [this](ResponseWriter& w2, Request& r2) { GetJWTFreshdeskAuthToken(*this, w2, r2); })(w, r);
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
