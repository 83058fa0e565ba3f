// The safe formatter with a format from outside (settings and stored data reach it): every verb,
// flag, width and precision against operands of every kind. The first byte picks which operands
// come along, so missing and surplus operands are reached as well.
#include <cmath>
#include <limits>
#include <vector>

#include "check.h"
#include "toolkit/safe_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view format = fuzz::Text(data + 1, size - 1);

  const toolkit::FormatArg pool[] = {
      toolkit::FormatArg("text with \xff invalid UTF-8 and \"quotes\""),
      toolkit::FormatArg(std::numeric_limits<std::int64_t>::min()),
      toolkit::FormatArg(std::numeric_limits<std::uint64_t>::max()),
      toolkit::FormatArg(-0.0),
      toolkit::FormatArg(std::numeric_limits<double>::quiet_NaN()),
      toolkit::FormatArg(-std::numeric_limits<double>::infinity()),
      toolkit::FormatArg(true),
      toolkit::FormatArg(nullptr),
  };
  std::vector<toolkit::FormatArg> args;
  for (int bit = 0; bit < 8; ++bit)
    if (pick & (1u << bit)) args.push_back(pool[bit]);
  (void)toolkit::FormatText(format, args);
  // The same format with numbers of ordinary size, where most verbs take their normal path.
  const toolkit::FormatArg plain[] = {toolkit::FormatArg(42), toolkit::FormatArg(3.25), toolkit::FormatArg("x"),
                                      toolkit::FormatArg(std::uint8_t{7}), toolkit::FormatArg('c')};
  (void)toolkit::FormatText(format, plain);
  return 0;
}
