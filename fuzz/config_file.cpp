// The local configuration file in each format it may be written in (the first byte picks the
// format), and the typed reads the server makes of the settings it holds.
#include <nlohmann/json.hpp>

#include "check.h"
#include "config/detail/convert.h"
#include "config/detail/file_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik::config::detail;
  if (size == 0) return 0;
  static constexpr FileFormat formats[] = {FileFormat::JSON,   FileFormat::TOML, FileFormat::YAML, FileFormat::Properties,
                                           FileFormat::HCL,    FileFormat::Dotenv, FileFormat::INI};
  auto table = ParseConfigText(formats[data[0] % 7], dravik::fuzz::Text(data + 1, size - 1));
  if (!table) return 0;
  for (const auto& [key, value] : table->items()) {
    (void)ToText(value);
    (void)ToTextList(value);
    (void)ToBool(value);
    (void)ToInt64(value);
    (void)ToInt32(value);
    (void)ToUint64(value);
    (void)ToFloat64(value);
    (void)ToDuration(value);
  }
  return 0;
}
