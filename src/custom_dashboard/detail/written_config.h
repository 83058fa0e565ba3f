// Widget configurations that the server stored are already in the form a widget is answered in:
// one scan recognises such a text and reads its metric references, so a dashboard answer needs
// no document model for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::custom_dashboard::detail {

// The "metric_key" of each "metrics" entry of a configuration text that is exactly its own
// written form: one object without white space, the members of every object in strictly rising
// key order, every number in its shortest double form, no string that the writer would escape
// or that holds a byte outside printable ASCII, and every "metrics" entry (when "metrics" is an
// array) an object with a string "metric_key". Nothing for any other text, valid or not: the
// document reader then decides.
std::optional<std::vector<std::string>> WrittenFormReferences(std::string_view config);

}  // namespace dravik::custom_dashboard::detail
