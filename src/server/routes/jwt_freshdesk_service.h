// The help desk's single sign-on: a process-wide service that signs an RS256 JWT naming a signed-in
// user and puts it into the help desk's redirect URL, and the settings-made URLs of the login round
// trip. The service is built once, by the first request that needs it; a failed build is not
// retried until the process restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "request/jwt_codec.h"

namespace dravik::logger {
class Logger;
}

namespace dravik::server {

class Server;

// What the sign-on needs of the signed-in user.
struct FreshdeskUser {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string CID;  // "/user/<id>"
};

// Reads the user the sign-on names; replaceable, like the service factories. The default reads
// the active user's row by id.
using FreshdeskUserReader =
    std::function<errors::Result<FreshdeskUser>(Server&, const request::Context&, std::int32_t userID)>;
extern FreshdeskUserReader getFreshdeskUser;

}  // namespace dravik::server

namespace dravik::jwt::freshdesk {

// The redirect URL template over State and Token ("{{.State}}", "{{.Token}}"); inserted values are
// escaped as HTML text and then as URL query values, so that a caller's state can neither end the
// address (a line break would end the Location header) nor add a parameter or change the target.
class RedirectTemplate {
 public:
  static errors::Result<RedirectTemplate> Parse(std::string_view text);
  std::string Execute(std::string_view state, std::string_view token) const;
  // The scheme and host part of the executed address ("https://desk.example.test"), which no
  // inserted value may change.
  std::string Origin() const;

 private:
  struct Piece {
    enum Kind { Text, State, Token } kind;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

// The HTML text escaping of the template's values: & < > " ' + and NUL.
std::string EscapeHTMLText(std::string_view text);

class Service {
 public:
  explicit Service(std::shared_ptr<logger::Logger> log);

  bool Ready() const { return ready_; }
  std::string JWTLoginURL() const { return ready_ ? loginURL_ : std::string(); }
  std::string JWTAuthURL() const { return ready_ ? authURL_ : std::string(); }
  // The help desk's redirect URL with the state and a token for the user; needs read permission.
  errors::Result<std::string> JWTRedirectURL(const request::Context& ctx, std::string_view state,
                                             std::string_view nonce, const server::FreshdeskUser& user) const;

  // Loads the settings; logs and answers false at the first that fails.
  bool load();

 private:
  errors::Result<std::string> generateToken(std::string_view email, std::int64_t issuedAt, std::string_view nonce,
                                            std::string_view givenName, std::string_view familyName) const;
  errors::Status readKeyFile();
  errors::Status parseRedirectURLTemplate();

  std::shared_ptr<logger::Logger> log_;
  request::PKey signingKey_;
  std::optional<RedirectTemplate> redirectURL_;
  std::string loginURL_;
  std::string authURL_;
  bool ready_ = false;
};

// The process-wide service: built on the first call with that call's logger; every later call
// answers the same service, ready or not. None when the build failed.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log);

// Forgets the process-wide service, so that suites can build it again under other settings.
void ResetService();

// Whether the text reads as a URL: no control characters or blanks, well-formed percent escapes,
// and a scheme, when there is one, of letters, digits, "+", "-" and ".".
errors::Status CheckURL(std::string_view text);

}  // namespace dravik::jwt::freshdesk
