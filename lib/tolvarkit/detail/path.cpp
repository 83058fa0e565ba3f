/*
 * Joins escaped segments into a path. Dot segments are encoded before CleanPath, which would
 * otherwise resolve them: "a" and ".." give "/a/%2E%2E".
 */
#include "tolvarkit/detail/path.h"

#include "tolvarkit/url.h"
#include "toolkit/url_query.h"

namespace tolvarkit {

std::string segmentPath(std::initializer_list<std::string_view> segments) {
  std::string path;
  for (std::string_view segment : segments) {
    path += '/';
    if (segment == ".") {
      path += "%2E";
    } else if (segment == "..") {
      path += "%2E%2E";
    } else {
      path += dravik::toolkit::QueryEscape(segment);
    }
  }
  return CleanPath(path);
}

}  // namespace tolvarkit
