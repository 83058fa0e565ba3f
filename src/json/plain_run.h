// The bytes that stand for themselves inside a quoted JSON text, found a word at a time: the
// writer's quoting and the readers of long stored texts skip such runs at once.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravik::json {

// How many bytes at the start of the text are ASCII from 0x20 up other than '"' and '\\' (and
// '<', '>', '&' when escapeHTML): the ones the writer appends unchanged.
std::size_t PlainPrefixLength(std::string_view text, bool escapeHTML);

}  // namespace dravik::json
