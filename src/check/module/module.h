// The check-module catalogue: one description per module type, listing the check-configuration
// parameters the agents accept, with their defaults and allowed patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace dravik::check::module {

struct Parameter {
  std::string Name;  // contains "(": a pattern naming a family of keys
  std::string Required;  // "required", "optional" or empty
  std::optional<std::string> Default;  // absent differs from empty
  std::string Allowed;
  std::string Description;

  bool IsFamily() const { return Name.find('(') != std::string::npos; }
};

struct ModuleConfig {
  std::vector<Parameter> Parameters;
};

struct CheckConfig {
  std::vector<Parameter> Parameters;
};

struct Module {
  std::string Name;
  std::string Description;
  std::string Loader;
  std::string Image;
  module::ModuleConfig ModuleConfig;
  module::CheckConfig CheckConfig;
};

// The description of a bundle type ("json:nad" selects "json"); a fresh record on every call.
errors::Result<Module> GetCheckModule(std::string_view type);

// Decodes one module text; exposed so a malformed text's failure can be tested.
errors::Result<Module> DecodeModule(std::string_view text);

}  // namespace dravik::check::module
