// The path prefixes the routers try, for checks that walk the routers themselves (the documents
// against the routes served).
#pragma once

#include <string_view>
#include <vector>

namespace dravik::server {

// Every path prefix the listener's router tries, its fixed rows included, in its order (the
// internal router's own rows, then the public router's); the index's rewritten spellings are left
// out. Empty for a name without a router.
std::vector<std::string_view> RoutedPrefixes(std::string_view listener);

}  // namespace dravik::server
