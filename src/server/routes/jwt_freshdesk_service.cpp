/*
 * Builds the signed redirect that logs a user in at the help desk. NewService creates one shared
 * Service under a lock and has it load the signing key, the redirect template and the two URLs
 * from the configuration; only a full load sets ready_. For each sign-on the route reads the user
 * with getFreshdeskUser and calls JWTRedirectURL, which signs a token, fills the template and
 * compares the origin of the result with that of the template. The helpers for escaping, templates
 * and URL checks keep no state of their own.
 */
#include "server/routes/jwt_freshdesk_service.h"

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "sqldb/sqldb.h"
#include "server/server.h"
#include "toolkit/url_query.h"

namespace dravik::server {

// An inactive user gives no row and so is reported as not found, the same as an unknown id. The
// route turns each of these errors into its not-found answer, so the kinds differ only for other
// callers and the log.
FreshdeskUserReader getFreshdeskUser = [](Server& s, const request::Context& ctx,
                                          std::int32_t userID) -> errors::Result<FreshdeskUser> {
  auto sql = s.SQL();
  if (!sql) return std::unexpected(errors::New(errors::ErrDatabase, "server not connected to the database"));
  auto row = sql->QueryRowContext(
      ctx, "SELECT users.email, users.firstname, users.lastname FROM users WHERE users.user_id = $1"
           " AND users.active = true LIMIT 1",
      userID);
  // Optional targets let a column be null; such a value becomes an empty string in the user. Id 42
  // gives the CID "/user/42".
  std::optional<std::string> email, first, last;
  if (auto st = row->Scan(&email, &first, &last); !st) {
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "user not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user row"));
  }
  return FreshdeskUser{email.value_or(""), first.value_or(""), last.value_or(""), "/user/" + std::to_string(userID)};
};

}  // namespace dravik::server

namespace dravik::jwt::freshdesk {

namespace {

// Guards the svc pointer below, which NewService and ResetService change only while they hold it.
std::mutex svcMu;
std::shared_ptr<Service> svc;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scheme and authority of an address: everything before the path, query or fragment.
std::string originOf(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  return std::string(url.substr(0, url.find_first_of("/?#", start)));
}

}  // namespace

// Works byte by byte in one pass, so the "&" of an entity just written is not escaped again. Bytes
// of multi-byte UTF-8 characters pass unchanged, and a zero byte becomes the replacement character
// U+FFFD.
std::string EscapeHTMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// Splits the text into fixed pieces and placeholders, so that a bad template fails while loading
// and not at a sign-on. "/r?s={{ .State }}&t={{.Token}}" becomes the text "/r?s=", State, the text
// "&t=" and Token.
errors::Result<RedirectTemplate> RedirectTemplate::Parse(std::string_view text) {
  RedirectTemplate t;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({Piece::Text, std::string(text.substr(pos))});
      break;
    }
    // Skipped when a placeholder opens right at pos, so no empty text piece is stored.
    if (open > pos) t.pieces_.push_back({Piece::Text, std::string(text.substr(pos, open - pos))});
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos)
      return std::unexpected(errors::New(errors::ErrServer, "template: jwt_freshdesk_redirect_url: unclosed action"));
    // The length leaves out the two opening braces: with open 0 and close 10, "{{ .State }}" gives
    // the 8 characters " .State ", which are then trimmed. Only spaces are removed, so a tab makes
    // the action unknown.
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action == ".State") {
      t.pieces_.push_back({Piece::State, {}});
    } else if (action == ".Token") {
      t.pieces_.push_back({Piece::Token, {}});
    } else {
      return std::unexpected(errors::New(
          errors::ErrServer, "template: jwt_freshdesk_redirect_url: unknown action \"" + std::string(action) + "\""));
    }
    pos = close + 2;
  }
  return t;
}

// Fixed text goes out as configured, while state and token are escaped for HTML first and then for
// a query. A state of "a+b" becomes "a&#43;b" and then "a%26%2343%3Bb".
std::string RedirectTemplate::Execute(std::string_view state, std::string_view token) const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (piece.kind == Piece::Text) out += piece.text;
    else if (piece.kind == Piece::State) out += toolkit::QueryEscape(EscapeHTMLText(state));
    else out += toolkit::QueryEscape(EscapeHTMLText(token));
  }
  return out;
}

// Fills the template with empty values to learn the origin that the configuration alone gives.
std::string RedirectTemplate::Origin() const { return originOf(Execute({}, {})); }

// Checks the form only and doesn't take the URL apart. A relative path and an empty text both
// pass, so callers that need a value test for emptiness themselves.
errors::Status CheckURL(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == ' ')
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid control character in URL"));
    // Two hex digits must follow each "%"; the size test comes first, so "%4" at the end is
    // refused without reading past the text.
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid URL escape"));
  }
  std::size_t colon = text.find(':');
  std::size_t slash = text.find('/');
  // A colon marks a scheme only when it stands before the first slash: "a/b:c" has none and
  // passes, while ":x" and "1a:b" are refused.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (colon == 0) return std::unexpected(errors::New(errors::ErrInvalidValue, "missing protocol scheme"));
    if (!isLetter(text[0])) return std::unexpected(errors::New(errors::ErrInvalidValue, "first path segment in URL cannot contain colon"));
    for (char c : text.substr(0, colon))
      if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
        return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid URL scheme"));
  }
  return {};
}

Service::Service(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {
  // The methods below use log_ without a test, so a null logger is replaced by one that can be
  // called.
  if (!log_) log_ = logger::NullLog();
}

errors::Status Service::readKeyFile() {
  std::string path = config::JWTFreshdeskPrivateKeyFile();
  if (path.empty()) return std::unexpected(errors::New(errors::ErrConfiguration, "invalid key file (empty)"));
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  // Streaming an empty file inserts nothing and sets the fail bit, so an empty key file is
  // reported as unreadable too.
  if (!in || !(buffer << in.rdbuf()))
    return std::unexpected(errors::New(errors::ErrConfiguration, "reading file: open " + path + ": unreadable"));
  auto key = request::ReadPrivateKeyPEM(buffer.str());
  if (!key) return std::unexpected(errors::New(errors::ErrConfiguration, "parsing key: " + key.error().Msg));
  // RS256 needs an RSA key. Another kind can parse well, so it is refused here, before it could
  // first fail at signing.
  if (EVP_PKEY_base_id(key->get()) != EVP_PKEY_RSA)
    return std::unexpected(errors::New(errors::ErrConfiguration, "parsing key: not an RSA private key"));
  // Stored only after both checks, so a failed read leaves the member as it was.
  signingKey_ = std::move(*key);
  return {};
}

errors::Status Service::parseRedirectURLTemplate() {
  std::string text = config::JWTFreshdeskRedirectURL();
  if (text.empty()) return std::unexpected(errors::New(errors::ErrConfiguration, "invalid redirect url (empty)"));
  auto parsed = RedirectTemplate::Parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  redirectURL_ = std::move(*parsed);
  return {};
}

// Stops at the first failure and logs it. The key and template are stored along the way, but
// ready_ is set last, after both URLs, so a partly loaded service is never marked ready.
bool Service::load() {
  if (config::JWTFreshdeskPrivateKeyFile().empty()) {
    log_->Errorf("not configured ({}) empty", config::keys::JWTFreshdeskPrivateKeyFile);
    return false;
  }
  if (auto st = readKeyFile(); !st) {
    log_->Errorf("loading signing key: {}", st.error().Msg);
    return false;
  }
  if (auto st = parseRedirectURLTemplate(); !st) {
    log_->Errorf("loading redirect url template: {}", st.error().Msg);
    return false;
  }
  std::string login = config::JWTFreshdeskLoginURL();
  if (login.empty()) {
    log_->Error("invalid login url (empty)");
    return false;
  }
  if (auto st = CheckURL(login); !st) {
    log_->Error("parsing login url: " + st.error().Msg);
    return false;
  }
  std::string auth = config::JWTFreshdeskAuthURL();
  if (auth.empty()) {
    log_->Error("invalid auth url (empty)");
    return false;
  }
  if (auto st = CheckURL(auth); !st) {
    log_->Error("parsing auth url: " + st.error().Msg);
    return false;
  }
  loginURL_ = std::move(login);
  authURL_ = std::move(auth);
  ready_ = true;
  return true;
}

// Names the user by e-mail in both "sub" and "email", and returns the nonce of the request inside
// the signed part. The claims hold an issue time in seconds but no expiry, which is why the route
// masks the token in its log line.
errors::Result<std::string> Service::generateToken(std::string_view email, std::int64_t issuedAt,
                                                   std::string_view nonce, std::string_view givenName,
                                                   std::string_view familyName) const {
  json::Value claims = json::Value::object();
  claims["sub"] = email;
  claims["email"] = email;
  claims["iat"] = issuedAt;
  claims["nonce"] = nonce;
  claims["given_name"] = givenName;
  claims["family_name"] = familyName;
  request::JWTKeys keys;
  keys.PrivateKey = signingKey_;
  auto token = request::EncodeJWT("RS256", claims, keys);
  if (!token) return std::unexpected(errors::New(errors::ErrServer, "sign token: " + token.error().Msg));
  return token;
}

errors::Result<std::string> Service::JWTRedirectURL(const request::Context& ctx, std::string_view state,
                                                    std::string_view nonce, const server::FreshdeskUser& user) const {
  // Must come first: redirectURL_ is read below without a test and is sure to be filled only after
  // a full load.
  if (!ready_) return std::unexpected(errors::New(errors::ErrServer, "jwt service is not available"));
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  // The log entry names the user by CID and holds neither the token nor the finished URL.
  logger::Data data{{"procedure", "JWTFreshdesk"}, {"user", user.CID}};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto token = generateToken(user.Email, now.count(), nonce, user.FirstName, user.LastName);
  if (!token) {
    log_->Write(ctx, logger::LvlDebug, {}, &data, "request processed");
    return std::unexpected(std::move(token.error()));
  }
  std::string url = redirectURL_->Execute(state, *token);
  log_->Write(ctx, logger::LvlDebug, {}, &data, "request processed");
  if (originOf(url) != redirectURL_->Origin())
    return std::unexpected(errors::New(errors::ErrServer, "template exec: the state changes the redirect host"));
  return url;
}

// The lock covers loading too, so callers that arrive together wait for one load and share its
// result. Only the first caller's logger is used; later ones are dropped.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log) {
  std::lock_guard lock(svcMu);
  if (svc) return svc;
  // Stored before loading, so a failed load is not tried again: that call gives null, and later
  // calls give the same object with ready_ still false until ResetService is called.
  svc = std::make_shared<Service>(std::move(log));
  if (!svc->load()) return nullptr;
  return svc;
}

// Makes the next NewService read the configuration again. A caller that still holds the old
// service keeps it alive and can go on using it.
void ResetService() {
  std::lock_guard lock(svcMu);
  svc.reset();
}

}  // namespace dravik::jwt::freshdesk
