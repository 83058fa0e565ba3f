// How the frame's own routes (echo, health and statistics, documentation) write an answer: the
// status first, then the body; a body that cannot be written after the status went out is handed
// to RespondError, which is all that can still be done.
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"
#include "server/server.h"

namespace dravik::server {

inline void writeAnswer(Server& s, ResponseWriter& w, Request& r, int status, std::string_view body) {
  w.WriteHeader(status);
  if (auto written = w.Write(body); !written) s.RespondError(written.error(), w, r);
}

// The same for a body the caller needs no more: the writer keeps it instead of a copy.
inline void writeOwnedAnswer(Server& s, ResponseWriter& w, Request& r, int status, std::string body) {
  w.WriteHeader(status);
  if (auto written = w.WriteOwned(std::move(body)); !written) s.RespondError(written.error(), w, r);
}

// The path without one trailing "/", so "/health/" routes as "/health"; "/" stays "/".
inline std::string_view withoutTrailingSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace dravik::server
