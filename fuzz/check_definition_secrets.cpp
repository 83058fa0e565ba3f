// The one-pass reader of a check definition's secrets against the XML parser it stands in for:
// whatever text a stored definition holds, both must give the same secrets, or both none.
#include <string>

#include "check.h"
#include "check/detail/definition_secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  const std::string_view text = fuzz::Text(data, size);
  const auto quick = check::detail::ReadDefinitionSecrets(text);
  const auto parsed = check::detail::ParseDefinitionSecrets(text);
  if (quick.has_value() != parsed.has_value()) {
    fuzz::Mismatch("one reader refused the definition", quick ? "one pass read it" : "one pass refused it",
                   parsed ? "the parser read it" : "the parser refused it");
  }
  if (!quick) return 0;
  if (quick->SecretKey != parsed->SecretKey) fuzz::Mismatch("secret_key", quick->SecretKey, parsed->SecretKey);
  if (quick->Secret != parsed->Secret) fuzz::Mismatch("secret", quick->Secret, parsed->Secret);
  return 0;
}
