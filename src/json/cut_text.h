// Caller input repeated where it must stay small: in an error message (a caller's 10 MB body
// came back whole in the answer) or in a log line (each such body was written to two logs).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik::json {

// How much of a caller's input an error message repeats.
inline constexpr std::size_t MessageInputBytes = 256;
// How much of a request body a log line holds.
inline constexpr std::size_t LogBodyBytes = 4096;

// The text when it has at most `most` bytes; else its first bytes up to `most`, never ending
// inside a UTF-8 character, followed by a mark that it was cut and how long it was:
// "abc... [cut, 10485760 bytes in all]".
std::string CutText(std::string_view text, std::size_t most = MessageInputBytes);

}  // namespace dravik::json
