// UUID texts from paths, bodies and share ids: whatever parses prints in the canonical form, and
// that form parses to the same bytes.
#include "check.h"
#include "toolkit/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  const std::string_view text = fuzz::Text(data, size);
  auto bytes = toolkit::ParseUUID(text);
  if (!bytes) return 0;
  const std::string canonical = toolkit::FormatUUID(*bytes);
  auto again = toolkit::ParseUUID(canonical);
  if (!again || *again != *bytes) fuzz::Mismatch("uuid", text, canonical);
  return 0;
}
