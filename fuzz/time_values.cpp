// Times and periods as a time-series node answers them, and the texts callers give for times and
// durations. Nanoseconds since 1970 hold only the years 1677 to 2262, so each reader must refuse a
// value beyond them or keep it exactly: a time that decodes lies within a second of the number it
// came from (never wrapped around the range to the other side of 1970), and the written forms read
// back to the same value. The first byte chooses the reader; the rest is its input.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "check.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/further.h"
#include "tolvarkit/values.h"
#include "toolkit/checked_time.h"
#include "toolkit/duration.h"
#include "toolkit/parse_number.h"
#include "toolkit/rfc3339.h"

namespace {

using namespace dravik;
using std::chrono::nanoseconds;
using Time = std::chrono::sys_time<nanoseconds>;

std::string countText(Time t) { return std::to_string(t.time_since_epoch().count()); }

// The decoded time lies within two seconds (and a rounding step) of the seconds it was read from:
// the readers drop the fraction, and read a negative one as milliseconds after the whole seconds
// (-1.9 as -1 s and 900 ms); a wrapped time lies some 584 years away.
void near(Time t, double seconds, std::string_view what, std::string_view input) {
  const long double got = static_cast<long double>(t.time_since_epoch().count()) / 1e9L;
  const long double slack = 2.001L + std::fabs(static_cast<long double>(seconds)) * 1e-15L;
  if (std::fabs(got - static_cast<long double>(seconds)) > slack) fuzz::Mismatch(what, input, countText(t));
}

// The first entry of each tuple of a node's answer, when it is a number.
std::vector<double> firstNumbers(std::string_view input, bool listOfLists) {
  std::vector<double> out;
  auto v = nlohmann::json::parse(input, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return out;
  if (!listOfLists) {
    if (!v.empty() && v[0].is_number()) out.push_back(v[0].get<double>());
    return out;
  }
  for (const auto& inner : v)
    out.push_back(inner.is_array() && !inner.empty() && inner[0].is_number() ? inner[0].get<double>() : NAN);
  return out;
}

template <class Record>
void oneTuple(std::string_view input) {
  Record r;
  if (!r.UnmarshalJSON(input)) return;
  const auto first = firstNumbers(input, false);
  if (!first.empty()) near(r.Time, first[0], "a tuple's time", input);
  // The written form reads back to the same time.
  auto written = r.MarshalJSON();
  if (!written) fuzz::Mismatch("a decoded tuple does not write", input, written.error().Text());
  Record again;
  if (!again.UnmarshalJSON(*written)) fuzz::Mismatch("a written tuple does not read", input, *written);
  if (again.Time != r.Time) fuzz::Mismatch("tuple time", countText(r.Time), countText(again.Time));
}

template <class Records>
void tuples(const Records& got, std::string_view input, double scale) {
  const auto first = firstNumbers(input, true);
  for (std::size_t i = 0; i < got.size() && i < first.size(); ++i) {
    if (!std::isnan(first[i])) near(got[i].Time, first[i] / scale, "a list's time", input);
  }
}

void timestamp(std::string_view text) {
  auto t = tolvarkit::parseTimestamp(text);
  if (!t) return;
  // Seconds plus milliseconds, computed wide enough never to wrap.
  const std::size_t dot = text.find('.');
  const auto seconds = toolkit::ParseDecimalInt64(text.substr(0, dot));
  std::int64_t millis = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    millis = toolkit::ParseDecimalInt64(rest.substr(0, rest.find('.'))).value_or(0);
  }
  const __int128 want = static_cast<__int128>(seconds.value_or(0)) * 1'000'000'000 + static_cast<__int128>(millis) * 1'000'000;
  if (want != t->time_since_epoch().count()) fuzz::Mismatch("timestamp", text, countText(*t));
  auto again = tolvarkit::parseTimestamp(tolvarkit::formatTimestamp(*t));
  if (!again || *again != *t) fuzz::Mismatch("timestamp round trip", text, tolvarkit::formatTimestamp(*t));
}

void durationAndTime(std::string_view text) {
  if (auto d = toolkit::ParseDuration(text)) {
    const std::string written = toolkit::FormatDuration(*d);
    auto again = toolkit::ParseDuration(written);
    if (!again || *again != *d) fuzz::Mismatch("duration round trip", text, written);
  }
  if (auto t = toolkit::ParseRFC3339(text)) {
    const std::string written = toolkit::FormatRFC3339Nano(t->time, t->offset);
    auto again = toolkit::ParseRFC3339(written);
    if (!again || again->time != t->time) fuzz::Mismatch("RFC 3339 round trip", text, written);
  }
}

// Eight bytes as a count of seconds: the checked conversion is exact where it answers, and the
// clamped one takes the bound on the count's side.
void conversion(std::string_view bytes) {
  if (bytes.size() < 8) return;
  double seconds = 0;
  std::memcpy(&seconds, bytes.data(), 8);
  const std::chrono::duration<double> d(seconds);
  const auto checked = toolkit::ToNanoseconds(d);
  const auto clamped = toolkit::ToNanosecondsClamped(d);
  const std::string text = fmt::format("{}", seconds);
  if (checked) {
    near(Time(*checked), seconds, "a converted count", text);
    if (clamped != *checked) fuzz::Mismatch("clamped and checked differ", text, countText(Time(clamped)));
  } else if (!std::isnan(seconds) && (seconds < 0) != (clamped < nanoseconds::zero())) {
    fuzz::Mismatch("a clamped count changed its sign", text, countText(Time(clamped)));
  }
  std::int64_t whole = 0;
  std::memcpy(&whole, bytes.data(), 8);
  if (auto t = toolkit::UnixTime(whole)) near(*t, static_cast<double>(whole), "whole seconds", std::to_string(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0: oneTuple<tolvarkit::RollupValue>(input); break;
    case 1: oneTuple<tolvarkit::RollupAllValue>(input); break;
    case 2: oneTuple<tolvarkit::HistogramValue>(input); break;
    case 3:
      if (auto got = tolvarkit::decodeTextValueResponse(input)) tuples(*got, input, 1);
      break;
    case 4:
      if (auto got = tolvarkit::decodeNNTAllValues(input, "nnt")) tuples(*got, input, 1);
      break;
    case 5:
      if (auto got = tolvarkit::decodeRawNumericValues(input)) tuples(*got, input, 1000);
      break;
    case 6: timestamp(input); break;
    case 7: durationAndTime(input); break;
    default: conversion(input); break;
  }
  return 0;
}
