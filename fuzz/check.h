// What the round-trip targets do on a wrong result: say what differed and abort, so libFuzzer
// keeps the input as a crash like any sanitizer report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace dravik::fuzz {

[[noreturn]] inline void Mismatch(std::string_view what, std::string_view first, std::string_view second) {
  std::fprintf(stderr, "round-trip mismatch: %.*s\n  first:  %.*s\n  second: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(first.size()), first.data(), static_cast<int>(second.size()),
               second.data());
  std::abort();
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace dravik::fuzz
