// The legacy configuration files, parsed and mapped onto the settings as the server does at
// start. The store is reset after each input, and the legacy directories point nowhere so that
// the mapping reads no file of the machine.
#include <sstream>

#include "check.h"
#include "config/legacy.h"
#include "config/legacy_parser.h"
#include "config/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  std::istringstream in{std::string(fuzz::Text(data, size))};
  config::Parser parser(in);
  const config::configMap legacy = parser.Parse();
  config::SetLegacyDirectories({"/nonexistent/dravik-fuzz"});
  config::SetConfigDirectory("/nonexistent/dravik-fuzz");
  (void)config::loadFromConfigMap(legacy);
  config::ResetStore();
  return 0;
}
