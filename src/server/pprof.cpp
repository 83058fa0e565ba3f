/*
 * Builds plain diagnostic pages about the running process and writes one of them per request.
 * ProfilingPages cuts the page name out of the request path, lets the matching builder produce the
 * whole text, and hands it to the answer helper, which sets the headers before the status and
 * body. The heap and thread pages are read afresh on each call from the C library's allocator and
 * from /proc/self, so requests share no state. A /proc file that cannot be opened reads as empty
 * text, and the page then simply shows less.
 */
#include "server/pprof.h"

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace dravik::server {

namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  // Copied to the end of the stream instead of by file size, because /proc files report a size of
  // 0.
  out << in.rdbuf();
  return out.str();
}

std::string trimRight(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void answer(ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  w.Header().Set("Content-Type", std::string(contentType));
  // Keeps browsers from guessing another type than the one declared.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

std::string indexPage() {
  return "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
         "Types of profiles available:\n<table>\n"
         "<tr><td><a href=\"heap\">heap</a></td><td>statistics of the memory allocator: arena, mapped, in use "
         "and free bytes</td></tr>\n"
         "<tr><td><a href=\"threads\">threads</a></td><td>the threads of the process with their name, state and "
         "kernel stack</td></tr>\n"
         "</table>\n</body>\n</html>\n";
}

std::string heapPage() {
  // The "struct" is needed: the function of the same name hides the type.
  struct mallinfo2 info = mallinfo2();
  std::string out = "heap statistics of the allocator (bytes)\n\n";
  auto line = [&](std::string_view name, std::size_t value) { out += fmt::format("{:<32} {}\n", name, value); };
  line("arena (non-mmapped space)", info.arena);
  line("ordinary free blocks", info.ordblks);
  line("fast-bin free blocks", info.smblks);
  line("mmapped regions", info.hblks);
  line("mmapped space", info.hblkhd);
  line("fast-bin freed space", info.fsmblks);
  line("in use (allocated)", info.uordblks);
  line("free (not in use)", info.fordblks);
  line("releasable top space", info.keepcost);
  std::string status = readFile("/proc/self/status");
  std::istringstream lines(status);
  std::string row;
  out += "\nprocess memory\n\n";
  while (std::getline(lines, row))
    if (row.starts_with("Vm") || row.starts_with("Rss")) out += row + "\n";
  return out;
}

std::string threadsPage() {
  std::vector<std::string> tids;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop and the page says
  // "threads: 0".
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) tids.push_back(entry.path().filename());
  std::ranges::sort(tids, [](const std::string& a, const std::string& b) {
    // Shorter ids first gives numeric order without parsing: "99" comes before "100", which plain
    // text order would reverse.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string out = fmt::format("threads: {}\n", tids.size());
  for (const auto& tid : tids) {
    std::filesystem::path dir = std::filesystem::path("/proc/self/task") / tid;
    std::string name = trimRight(readFile(dir / "comm"));
    std::string stat = readFile(dir / "stat");
    // The state is the first field after the parenthesised name.
    std::string state;
    // The last ")" is searched because a thread name may contain one: in "7 (a) b) S 1" it is at
    // index 7, and index 9 holds the state "S".
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) state = stat.substr(close + 2, 1);
    std::string wchan = trimRight(readFile(dir / "wchan"));
    out += fmt::format("\nthread {} \"{}\" state {}", tid, name, state);
    // The kernel writes "0" for a thread that is not blocked inside it.
    if (!wchan.empty() && wchan != "0") out += fmt::format(" waiting in {}", wchan);
    out += "\n";
    std::string stack = trimRight(readFile(dir / "stack"));
    // The kernel shows stacks to privileged readers only; for others the thread is listed without
    // frames.
    if (!stack.empty()) {
      std::istringstream frames(stack);
      std::string frame;
      while (std::getline(frames, frame)) out += "    " + frame + "\n";
    }
  }
  return out;
}

}  // namespace

void ProfilingPages(ResponseWriter& w, Request& r) {
  // The min keeps substr from throwing on a path shorter than the prefix: "/debug/pprof" has 12
  // characters against 13, so the name is empty and the index is given.
  std::string_view name = std::string_view(r.Path).substr(std::min(r.Path.size(), kPrefix.size()));
  if (name.empty()) return answer(w, 200, "text/html; charset=utf-8", indexPage());
  if (name == "heap") return answer(w, 200, "text/plain; charset=utf-8", heapPage());
  if (name == "threads") return answer(w, 200, "text/plain; charset=utf-8", threadsPage());
  answer(w, 404, "text/plain; charset=utf-8", "Unknown profile\n");
}

}  // namespace dravik::server
