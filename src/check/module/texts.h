// The compiled-in module texts, by type name.
#pragma once

#include <optional>
#include <string_view>

namespace dravik::check::module::detail {

std::optional<std::string_view> ModuleText(std::string_view type);

}  // namespace dravik::check::module::detail
