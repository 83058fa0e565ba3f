// The SAML Response the web front end stores for a session (base64 of the XML), as the SAML
// cookie check reads it: the target encodes the input as the front end would, so the fuzzer
// works on the XML itself, and also hands the raw input over as a stored value. The clock is
// fixed so the validity windows decide the same way on every run.
#include <chrono>

#include "auth/saml/saml.h"
#include "auth/sign/sign.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  const std::string_view xml = fuzz::Text(data, size);
  const auto now = auth::saml::TimePoint(std::chrono::seconds(1767225600));  // 2026-01-01
  (void)auth::saml::validateAuthResponseAt(auth::sign::Base64Std(xml, true), now);
  (void)auth::saml::validateAuthResponseAt(xml, now);
  return 0;
}
