// What the search targets do with a tree that parsed: every rendering the server makes of it (the
// tag query for the time-series database, the records' JSON and the web interface's map).
#pragma once

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "search/query_tree.h"

namespace dravik::fuzz {

inline void RenderTree(const search::QueryTree& tree) {
  (void)json::Write(tree.ToJSON());
  (void)tree.LumbraQuery(false);
  (void)tree.LumbraQuery(true);
  if (auto map = tree.UIMap()) (void)json::Write(*map);
}

}  // namespace dravik::fuzz
