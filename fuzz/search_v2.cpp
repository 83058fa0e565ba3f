// The version 2 search grammar of the list endpoints' "search" parameter, under the primary
// categories the server gives it: "__name" for metrics, a column for the other resources. The
// first byte picks the primary category.
#include "check.h"
#include "search/v2_parser.h"
#include "search_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  if (size == 0) return 0;
  static const char* const primaries[] = {"__name", "", "title", "host"};
  search::V2Parser parser(fuzz::Text(data + 1, size - 1), primaries[data[0] % 4]);
  if (auto tree = parser.Parse()) fuzz::RenderTree(*tree);
  return 0;
}
