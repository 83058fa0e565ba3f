// Session cookies as the authentication service takes them: the signed user cookie
// "<user id>:<signature>" and the LDAP, SAML and OAuth2 forms, each followed into its check. The
// input's first line is the cookie; the rest is what the memory cache holds for any session key
// (an LDAP entry, a SAML user id or Response, OAuth2 session data), so the cached forms are read
// too.
#include <memory>

#include "auth/oauth/oauth.h"
#include "auth/service.h"
#include "auth_fakes.h"
#include "check.h"
#include "config/keys_auth.h"
#include "config/store.h"

namespace {

using namespace dravik;

class NoClients final : public auth::oauth::ClientSelector {
 public:
  errors::Result<std::shared_ptr<auth::oauth::Client>> GetClient(const request::Context&, std::string_view,
                                                                 const auth::oauth::Token&) override {
    return std::unexpected(errors::New(errors::ErrUnauthorized, "no provider in the fuzz target"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::Set(config::keys::TokenHMACKey, "fuzzing key of the request tokens");
  config::Set(config::keys::OAuth2HMACKey, "fuzzing key of the oauth sessions");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [cookie, cached] = fuzz::SplitLine(fuzz::Text(data, size));
  auto store = std::make_shared<fuzz::InputStore>();
  auto cache = std::make_shared<fuzz::InputCache>();
  cache->Value = std::string(cached);
  auto providers = std::make_shared<auth::oauth::Providers>(cache, std::make_shared<NoClients>(), store);
  auth::Service service(store, cache, nullptr, providers);
  (void)service.AuthCookie(request::Context::Background(), cookie, 1);
  return 0;
}
