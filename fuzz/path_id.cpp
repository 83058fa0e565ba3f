// The ids and names the by-id routes read from a request path: the path percent-decoded once
// more and checked as request text, its id read as a number of at least 1, and a UUID named by
// it read as one. Whatever id is read prints back as the text it came from, bar a plus sign and
// leading zeros.
#include <string>

#include "check.h"
#include "server/http.h"
#include "server/resource_path.h"
#include "toolkit/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  server::Request request;
  request.Path = "/v2/account/" + std::string(fuzz::Text(data, size));
  auto rest = server::pathRest(request, "/v2/account/");
  if (!rest) return 0;
  (void)toolkit::ParseUUID(*rest);
  auto id = server::parsePathID(*rest);
  if (!id) return 0;
  std::string digits = *rest;
  if (digits.starts_with('+')) digits.erase(0, 1);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (std::to_string(*id) != digits) fuzz::Mismatch("path id", *rest, std::to_string(*id));
  return 0;
}
