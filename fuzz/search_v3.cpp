// The version 3 search grammar, as the list endpoints use it (base64 tokens decoded, a column as
// primary category) and as the metric search does (tokens kept encoded, "__name" as primary). The
// first byte picks the use.
#include "check.h"
#include "search/v3_parser.h"
#include "search_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  if (size == 0) return 0;
  search::V3Parser parser(fuzz::Text(data + 1, size - 1));
  if (data[0] & 1) {
    parser.DecodeBase64(false);
    parser.Primary = "__name";
  } else {
    parser.Primary = data[0] & 2 ? "title" : "";
  }
  if (auto tree = parser.Parse()) fuzz::RenderTree(*tree);
  return 0;
}
