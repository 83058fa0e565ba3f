// The authentication stage of the chain, the share-id reader, the check-ownership test and the
// token-cache reload route.
#include <initializer_list>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/db/uuid_text.h"
#include "auth/sign/sign.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "cache/read_ahead.h"
#include "json/json.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "request/context_keys.h"
#include "server/routes/auth.h"
#include "server/routes/auth_handler.h"
#include "server/resource_path.h"
#include "server/server.h"
#include "toolkit/ascii_text.h"
#include "toolkit/parse_number.h"
#include "toolkit/url_query.h"

namespace dravik::server {

namespace {

// A check names its owner in a tag of this form: "__account:42" belongs to account 42.
constexpr std::string_view kCheckAccountPrefix = "__account:";
// Stored with each confirmed owner in the cache. While the entry lasts, verifyCheckAccount answers
// from it and does not ask the gateway, so a larger value also delays the effect of a changed tag.
constexpr std::int32_t kCheckAccountExpiration = 86400;

// Splits into at most n parts, the last keeping the remaining text with its separators. With n =
// 5, "/lumbra/raw/U/a/b" gives "", "lumbra", "raw", "U" and "a/b"; the leading slash makes the
// empty first part, which the indexes in getPathUUID count on. The parts are views into text and
// must not outlive it.
std::vector<std::string_view> splitN(std::string_view text, char sep, std::size_t n) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < n) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The first cookie of the name, its value without surrounding double quotes.
std::optional<std::string> cookieValue(const Request& r, std::string_view name) {
  // A request may carry several Cookie headers; they are searched in order, and the first match
  // wins.
  for (const auto& header : r.Header.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = toolkit::TrimSpace(rest.substr(0, semi));
      // Advanced before the pair is examined, so that the continue below cannot loop on the same
      // pair. Without a semicolon the rest becomes empty and the loop ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || toolkit::TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // Requires two characters because a lone quote is both the front and the back of its value;
      // it is kept as it stands.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// AuthHandler passes these to the token login, the user as the application name and the password
// as the token.
struct BasicCredentials {
  std::string user;
  std::string password;
};

// Gives nothing for a header that is missing, of another scheme, not valid base64 or without a
// colon. AuthHandler then goes on to the next kind of credential and does not refuse the request.
std::optional<BasicCredentials> basicAuth(const Request& r) {
  std::string header = r.Header.Get("Authorization");
  constexpr std::string_view prefix = "basic ";
  if (header.size() < prefix.size()) return std::nullopt;
  // The scheme is compared without regard to case, so "Basic " and "BASIC " both match. Only A to
  // Z are lowered, by hand, so the locale has no effect.
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return std::nullopt;
  }
  auto decoded = auth::sign::Base64StdDecode(std::string_view(header).substr(prefix.size()));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so the password may contain more of them: "app:a:b" gives "app" and
  // "a:b".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Tells whether a share id may serve as the credential for this request. Two exact paths qualify
// with any method; the metric paths qualify for GET alone.
bool isSharePath(const Request& r) {
  // The undecoded path is preferred when there is one, so an escaped spelling does not equal
  // either of the two exact paths.
  std::string_view escaped = r.RawPath.empty() ? std::string_view(r.Path) : std::string_view(r.RawPath);
  if (escaped == "/zelk" || escaped == "/data/fetch") return true;
  if (r.Method != "GET") return false;
  std::string_view path = r.Path;
  if (path == "/metric" || path == "/v3/metrics/api" || path == "/v3/metrics") return true;
  // The trailing slashes matter: "/metric/5" qualifies, while "/metrics" does not.
  return path.starts_with("/metric/") || path.starts_with("/v3/metrics/api/") || path.starts_with("/v3/metrics/");
}

// Compares plain text and needs no slash after the prefix, so "/lumbra/rawdata" also falls under
// "/lumbra/raw" and has to pass the ownership test.
bool hasLumbraPrefix(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

// The ids of the validated JWT, written as the request headers the handlers and the nodes read.
void setIdentityHeaders(Request& r, const std::string& jwt, std::int32_t accountID, std::int32_t userID,
                        std::int32_t tokenID) {
  r.Header.Set(HeaderJWT, jwt);
  // The account is written under two header names with the same value; readers of either must see
  // the same account, so change them together.
  r.Header.Set(HeaderAccount, std::to_string(accountID));
  r.Header.Set(HeaderAccountID, std::to_string(accountID));
  r.Header.Set(HeaderAuthTokenID, std::to_string(tokenID));
  r.Header.Set(HeaderUserID, std::to_string(userID));
}

}  // namespace

namespace {

// The share id of the query or the header; empty when neither names one.
std::string shareIDOutsideBody(const Request& r) {
  // The query wins over the header, and an empty "share_id=" counts as absent.
  if (std::string q = r.QueryValue("share_id"); !q.empty()) return q;
  return r.Header.Get(HeaderShareID);
}

}  // namespace

// Looks in the query and the header first and in a JSON body last. An empty result means that no
// share id was found, whatever the reason; malformed JSON is not an error here, and the caller
// moves on to cookies.
std::string getShareID(Request& r) {
  if (std::string id = shareIDOutsideBody(r); !id.empty()) return id;
  // A body that has not been admitted yet is left alone. AuthHandler deals with that case before
  // it calls this.
  if (r.BodyPending()) return {};
  auto body = r.Body();
  std::string bytes;
  if (!body) {
    bytes = "unable to access request body";
  } else if (body->empty()) {
    return {};
  } else {
    bytes = std::string(*body);
  }
  // The body is set again from the copied bytes before parsing, so the request still has one for
  // the handler that runs later.
  r.SetBody(bytes);
  auto doc = json::Read(bytes);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("share_id");
  // A share id that is not a string, such as a number, is treated as missing.
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Finds the check's UUID by its position, which differs by route: part 3 for raw and rollup, 6 for
// histogram and 5 for read, counting the empty part before the first slash. Each limit passed to
// splitN is two above the index, so anything after the UUID stays out of it.
errors::Result<std::string> getPathUUID(std::string_view path) {
  std::string_view text;
  if (path.starts_with("/lumbra/raw/") || path.starts_with("/lumbra/rollup")) {
    auto parts = splitN(path, '/', 5);
    if (parts.size() < 4) return std::unexpected(errors::New(errors::ErrInvalidValue, "no check UUID found in path"));
    text = parts[3];
  } else if (path.starts_with("/lumbra/histogram")) {
    // In "/lumbra/histogram/a/b/c/U" the UUID is part 6, so at least 7 parts are needed before it
    // can be indexed.
    auto parts = splitN(path, '/', 8);
    if (parts.size() < 7) return std::unexpected(errors::New(errors::ErrInvalidValue, "no check UUID found in path"));
    text = parts[6];
  } else if (path.starts_with("/lumbra/read")) {
    auto parts = splitN(path, '/', 7);
    if (parts.size() < 6) return std::unexpected(errors::New(errors::ErrInvalidValue, "no check UUID found in path"));
    text = parts[5];
  }
  // Catches an empty segment, as in "/lumbra/raw//x", and also a path that matched no branch:
  // "/lumbra/rawdata" passes the caller's looser prefix test but is refused here.
  if (text.empty()) return std::unexpected(errors::New(errors::ErrInvalidValue, "no UUID found in path"));
  auto canonical = auth::db::ParseUUID(text);
  if (!canonical) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid UUID found in path"));
  // Returns the form ParseUUID produced, not the text of the path, and that form goes into the
  // cache key and the tag lookup.
  return *canonical;
}

// Succeeds only if the check belongs to the account. A cached owner settles the question either
// way; otherwise the check's tags are read from the gateway. Errors and missing tags end in a
// refusal.
errors::Status verifyCheckAccount(Server& s, const request::Context& ctx, std::string_view checkUUID,
                                  std::int32_t accountID) {
  auto log = s.Log();
  // The cache is optional: without one, each call reads the tags.
  auto cache = s.Cache();
  logger::Data data{{"check_uuid", std::string(checkUUID)}, {"account_id", accountID}};
  if (cache) {
    auto item = cache->Get(ctx, cache::KeyCheckAccountID(checkUUID));
    if (!item) {
      // A missing entry is the normal case and is not logged. Other cache errors are logged, and
      // in both cases the tags are read instead, so a failing cache slows requests but does not
      // refuse them.
      if (!item.error().Is(errors::ErrNotFound))
        log->Write(ctx, logger::LvlError, item.error(), &data, "unable to get cached check account id");
    } else {
      auto owner = toolkit::ParseDecimalInt32(item->Value);
      if (!owner) {
        logger::Data withValue = data;
        withValue["cache_data"] = item->Value;
        logger::PlainError err{"invalid syntax"};
        log->Write(ctx, logger::LvlError, err, &withValue, "unable to parse cached check account id");
      }
      // The parse result is tested before it is read. With "42" cached, account 42 passes and
      // account 43 is refused without a gateway call.
      if (owner && *owner == accountID) return {};
      return std::unexpected(errors::New(errors::ErrForbidden, "not authorized to access requested check"));
    }
  }

  // Without a gateway ownership cannot be proven, so the answer is an error and not a pass.
  auto gateway = s.Lumbra();
  if (!gateway) return std::unexpected(errors::New(errors::ErrDatabase, "server not connected to Lumbra"));
  auto tags = gateway->GetCheckTags(ctx, checkUUID);
  if (!tags) return std::unexpected(std::move(tags.error()));
  for (const auto& tag : *tags) {
    if (!tag.starts_with(kCheckAccountPrefix)) continue;
    auto owner = toolkit::ParseDecimalInt32(std::string_view(tag).substr(kCheckAccountPrefix.size()));
    // A tag that holds no number or names another account is skipped, and the search goes on; one
    // matching tag among several is enough.
    if (!owner || *owner != accountID) continue;
    // Only a confirmed owner is stored. A refusal leaves the cache untouched, so it is worked out
    // again from the tags next time.
    if (cache) {
      cache::Item entry;
      entry.Key = cache::KeyCheckAccountID(checkUUID);
      entry.Value = std::to_string(accountID);
      entry.Expiration = kCheckAccountExpiration;
      // A failed write is only logged, since ownership is already proven and the next call can
      // read the tags again.
      if (auto st = cache->Set(ctx, entry); !st)
        log->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to cache proxy check account id");
    }
    return {};
  }
  return std::unexpected(errors::New(errors::ErrForbidden, "not authorized to access requested check"));
}

// Builds the stage that settles who is calling before next runs. A caller with its own JWT skips
// the credential search; for others, a credential is exchanged for one. Both ways then meet in the
// same tests of permissions, account, cluster and check ownership. Each refusal writes its answer
// and returns, so next is reached only when all of them pass.
Handler Server::AuthHandler(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // May be null, and is not refused yet because a caller with a JWT never uses it; the login
    // lambdas test it when they need it.
    auto svc = getAuthService(*this);
    const auto gateway = Lumbra();

    if (std::string presented = r.Header.Get(HeaderJWT); !presented.empty())
      r.Ctx = r.Ctx.WithValue(request::CtxKeyJWT, presented);
    // The JWT may come from the header just read or already be in the context. Only its presence
    // is kept, because r.Ctx is replaced further down and the text is looked up again where it is
    // needed.
    const std::string* contextJWT = r.Ctx.Value(request::CtxKeyJWT);
    const bool callerJWT = contextJWT != nullptr;

    if (!callerJWT) {
      // The account's cluster is read below once the account is known; the credentials' read can
      // bring it along.
      if (gateway) r.Ctx = cache::ExpectingRecord(std::move(r.Ctx), cache::KeyAccountTolvarClusterID);
      std::string appName(toolkit::TrimSpace(r.Header.Get(HeaderAppName)));
      std::string token(toolkit::TrimSpace(r.Header.Get(HeaderAuthToken)));
      std::string named = r.QueryValue("account_id");
      // The query parameter takes precedence over the header.
      if (named.empty()) named = r.Header.Get(HeaderAccountID);
      // Zero stands for no account named, so "account_id=0" has the same effect as leaving it out.
      std::int32_t namedAccount = 0;
      if (!named.empty()) {
        auto parsed = toolkit::ParseDecimalInt32(named);
        if (!parsed)
          return RespondError(errors::New(errors::ErrForbidden, "invalid account id header provided"), w, r);
        namedAccount = *parsed;
      }

      // Only a server without its SQL pool has no service; a caller's own JWT needs none.
      const auto unavailable = [] {
        return errors::Result<auth::Authentication>(
            std::unexpected(errors::New(errors::ErrUnavailable, "authentication service is not available")));
      };
      auto byToken = [&](std::string_view app, std::string_view tok) {
        if (!svc) return unavailable();
        // AuthToken has no account parameter, so the named account travels in the context;
        // AuthCookie gets it as an argument instead.
        if (namedAccount != 0) r.Ctx = r.Ctx.WithValue<request::IDValue>(request::CtxKeyAccountID, namedAccount);
        return svc->AuthToken(r.Ctx, app, tok);
      };
      auto byCookie = [&](std::string_view cookie) {
        if (!svc) return unavailable();
        return svc->AuthCookie(r.Ctx, cookie, namedAccount);
      };

      // Every credential text ends in a statement or a cache key.
      auto checked = [&](std::string_view where, std::initializer_list<std::string_view> texts) -> errors::Status {
        for (auto text : texts)
          if (auto st = checkRequestText(where, text); !st) return st;
        return {};
      };
      // Every way below sets it or answers.
      errors::Result<auth::Authentication> found;
      // The order sets the precedence: token header, basic authentication, share id, then the two
      // spellings of the session cookie. The first credential present decides alone, so a rejected
      // token does not fall back to a valid cookie.
      if (!token.empty()) {
        if (auto st = checked("authentication token", {appName, token}); !st) return RespondError(st.error(), w, r);
        found = byToken(appName, token);
      } else if (auto basic = basicAuth(r)) {
        if (auto st = checked("basic authentication", {basic->user, basic->password}); !st)
          return RespondError(st.error(), w, r);
        found = byToken(basic->user, basic->password);
      } else if (r.BodyPending() && isSharePath(r) && shareIDOutsideBody(r).empty()) {
        // The share id may be in the body, the only credential such a caller sends: its body is
        // read before the caller is known.
        r.AdmitBody();
        // Returns without an answer and without calling next, since the request is not decided
        // yet.
        return;
      } else if (std::string share = isSharePath(r) ? getShareID(r) : std::string(); !share.empty()) {
        if (auto st = checked("share id", {share}); !st) return RespondError(st.error(), w, r);
        found = svc ? svc->CheckShareID(r.Ctx, share) : unavailable();
      } else if (auto cookie = cookieValue(r, "qorvanta_session")) {
        if (auto st = checked("session cookie", {*cookie}); !st) return RespondError(st.error(), w, r);
        found = byCookie(*cookie);
      } else if (auto encoded = cookieValue(r, "qorvanta%5fsession")) {
        auto decoded = toolkit::PathUnescape(*encoded);
        if (!decoded)
          return RespondError(
              errors::New(errors::ErrForbidden, "unable to decode request cookie: " + decoded.error().message), w, r);
        if (auto st = checked("session cookie", {*decoded}); !st) return RespondError(st.error(), w, r);
        found = byCookie(*decoded);
      } else {
        w.Header().Set("WWW-Authenticate", "Basic realm=\"Restricted\"");
        return RespondError(errors::New(errors::ErrUnauthorized, "unauthenticated request"), w, r);
      }
      if (!found) return RespondError(found.error(), w, r);
      // A login that succeeds without a JWT is still refused, because everything below reads the
      // caller's identity from that JWT.
      if (found->JWT.empty())
        return RespondError(errors::New(errors::ErrUnauthorized, "unauthorized request"), w, r);

      // The account the login found replaces the one the caller named, which was only a request.
      r.Ctx = r.Ctx.WithValue(request::CtxKeyJWT, found->JWT)
                  .WithValue<request::IDValue>(request::CtxKeyAccountID, found->AccountID);
      setIdentityHeaders(r, found->JWT, found->AccountID, found->UserID, found->TokenID);
    }

    // Both ways meet here. No permissions at all is treated as a token that could not be
    // validated, so a JWT supplied by the caller is not accepted just for being present.
    request::Permissions perms = request::ContextPermissions(r.Ctx);
    if (perms == 0)
      return RespondError(errors::New(errors::ErrForbidden, "unable to validate authentication token"), w, r);
    auto account = request::ContextAccountID(r.Ctx);
    if (!account) return RespondError(account.error(), w, r);
    // Zero means no account elsewhere in this stage, so it must not go on to the cluster and
    // ownership lookups as if it were one.
    if (*account == 0)
      return RespondError(errors::New(errors::ErrForbidden, "authentication token names no account"), w, r);

    if (callerJWT) {
      // The identity headers a caller sends beside its own JWT are never trusted: they are set
      // again from the validated claims.
      auto user = request::ContextUserID(r.Ctx);
      auto tokenID = request::ContextAuthTokenID(r.Ctx);
      // An id that cannot be read is written as 0, so the value the caller sent does not stay in
      // its place.
      setIdentityHeaders(r, *r.Ctx.Value(request::CtxKeyJWT), *account, user ? *user : 0, tokenID ? *tokenID : 0);
    }

    if (gateway) {
      auto cluster = gateway->GetLumbraClusterID(r.Ctx, *account);
      if (!cluster)
        return RespondError(errors::New(errors::ErrUnauthorized, "unauthorized request invalid account"), w, r);
      // Stored before the ownership tests because they pass this context on to the cache and the
      // gateway.
      r.Ctx = r.Ctx.WithValue(request::CtxKeyTolvarClusterID, *cluster);
    }

    // Every caller but a super login (user 1 with token 1 and every right) must own the checks it
    // reads; all permission bits alone are an account admin's and prove nothing about the check.
    const auto userID = request::ContextUserID(r.Ctx);
    const auto tokenID = request::ContextAuthTokenID(r.Ctx);
    // All three conditions must hold, and each id is tested for presence before it is read: user 1
    // with token 7 is still held to the ownership test.
    const bool superLogin = perms == request::PermSuper && userID && *userID == 1 && tokenID && *tokenID == 1;
    if (!superLogin) {
      const std::string& path = r.Path;
      if (hasLumbraPrefix(path, {"/lumbra/raw", "/lumbra/rollup", "/lumbra/histogram", "/lumbra/read"})) {
        auto uuid = getPathUUID(path);
        if (!uuid) return RespondError(uuid.error(), w, r);
        if (auto st = verifyCheckAccount(*this, r.Ctx, *uuid, *account); !st) {
          // The precise reason goes to the debug log only; the caller gets one fixed message,
          // whether the check belongs to another account or the lookup failed.
          Log()->Write(r.Ctx, logger::LvlDebug, st.error(), nullptr, "unable to access requested check");
          return RespondError(errors::New(errors::ErrForbidden, "unable to access requested check"), w, r);
        }
      } else if (path.starts_with("/lumbra/fetch")) {
        // The streams it may read are named in the body: the caller is known, its body is read now.
        if (r.BodyPending()) return r.AdmitBody();
        auto body = r.Body();
        if (!body)
          return RespondError(errors::New(errors::ErrForbidden, "unable to read Lumbra fetch request body"), w, r);
        auto doc = json::Read(*body);
        if (!doc || !doc->is_object()) {
          logger::PlainError err{doc ? std::string("not a JSON object") : doc.error().message};
          Log()->Write(r.Ctx, logger::LvlDebug, err, nullptr, "unable to decode Lumbra fetch request body");
          return RespondError(errors::New(errors::ErrForbidden, "unable to decode Lumbra fetch request body"), w, r);
        }
        auto streams = doc->find("streams");
        if (streams != doc->end() && streams->is_array()) {
          // Every stream has to pass: one check of another account among three refuses the whole
          // fetch, and the first failure ends the loop.
          for (const auto& stream : *streams) {
            // A stream without a check to verify is refused rather than passed on unchecked.
            auto uuid = stream.is_object() ? stream.find("uuid") : stream.end();
            // The object test comes first because find is called only on an object; for anything
            // else the iterator is just a placeholder and is not compared.
            const bool named = stream.is_object() && uuid != stream.end() && uuid->is_string();
            if (!named)
              return RespondError(errors::New(errors::ErrForbidden, "unable to access requested fetch check"), w, r);
            if (auto st = verifyCheckAccount(*this, r.Ctx, uuid->get<std::string>(), *account); !st) {
              Log()->Write(r.Ctx, logger::LvlDebug, st.error(), nullptr, "unable to access requested fetch check");
              return RespondError(errors::New(errors::ErrForbidden, "unable to access requested fetch check"), w, r);
            }
          }
        }
      }
    }

    next(w, r);
  };
}

void Server::PostSyncAuthTokens(ResponseWriter& w, Request& r) {
  auto svc = getAuthService(*this);
  // Tested here again, because a caller with its own JWT passes AuthHandler even when there is no
  // service.
  if (!svc) return RespondError(errors::New(errors::ErrUnavailable, "authentication service is not available"), w, r);
  if (auto st = svc->SyncAuthTokens(r.Ctx); !st) return RespondError(st.error(), w, r);
  // Sent only after the sync has succeeded, so its failure can still be answered with an error
  // status.
  w.WriteHeader(200);
  if (auto st = w.Write("{\"success\":true}\n"); !st) RespondError(st.error(), w, r);
}

}  // namespace dravik::server
