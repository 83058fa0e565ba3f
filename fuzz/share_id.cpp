// Share ids of shared dashboards, graphs and worksheets ("<kind>--<uuid>:<share key>") as the
// authentication service checks them. The input's first line is the share id; the rest, when
// there is any, is the stored document of the object it names.
#include <memory>

#include "auth/service.h"
#include "auth_fakes.h"
#include "check.h"
#include "config/keys_auth.h"
#include "config/store.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dravik::config::Set(dravik::config::keys::TokenHMACKey, "fuzzing key of the request tokens");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  auto [shareID, document] = fuzz::SplitLine(fuzz::Text(data, size));
  auto store = std::make_shared<fuzz::InputStore>();
  if (!document.empty()) store->Document = std::string(document);
  auth::Service service(store, nullptr, nullptr, nullptr);
  (void)service.CheckShareID(request::Context::Background(), shareID);
  return 0;
}
