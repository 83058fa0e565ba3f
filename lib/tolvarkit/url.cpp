/*
 * Splits URL text into fields, joins the fields back into text, resolves references against a base
 * and tidies paths. ParseURL cuts off the fragment, scheme, query and authority in turn and leaves
 * the remainder as the path; String puts the pieces back in written order. Nothing is
 * percent-decoded on the way. Host and port stay together in one field, and ParseURL, Hostname and
 * Port rely on portOf to tell them apart. ResolveReference works on parsed fields and reports no
 * errors.
 */
#include "tolvarkit/url.h"

#include <algorithm>
#include <vector>

namespace tolvarkit {
namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme's length when the text starts with one followed by ":", else 0.
std::size_t schemeLength(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A colon at index 0 returns 0 too, so ":x" has no scheme. "host:8112" returns 4, which makes
    // "host" a scheme and not a host name.
    if (c == ':') return i;
    if (!isSchemeChar(c, i == 0)) return 0;
  }
  return 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The port part after the host (":" and digits), or empty.
std::string_view portOf(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  // An IPv6 address has colons of its own, so a colon before the closing bracket marks no port:
  // "[::1]" gives nothing, "[::1]:80" gives ":80".
  const std::size_t bracket = host.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return {};
  return host.substr(colon);
}

// Removes "." and ".." segments of an absolute or relative path, RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> out;
  const bool absolute = path.front() == '/';
  std::size_t pos = absolute ? 1 : 0;
  bool trailingSlash = false;
  // The bound is inclusive so that a path ending in "/" yields one last empty segment, which keeps
  // the slash: "/a/" splits into "a" and "" and joins to "/a/" again.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // With nothing left to remove, ".." just vanishes, in relative paths too: "/../a" gives "/a"
      // and "../a" gives "a".
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    pos = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // A closing "." or ".." leaves a directory, so "/a/b/.." gives "/a/". An empty result stays
  // empty, since a slash would turn a relative path into an absolute one.
  if (trailingSlash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("parse \"" + std::string(text) + "\": net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment must go first, because a "?", "/" or ":" after "#" belongs to it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t n = schemeLength(rest); n > 0) {
    u.Scheme = lower(rest.substr(0, n));
    rest = rest.substr(n + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view authority = rest.substr(0, slash);
    rest = rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    const std::string_view port = portOf(authority);
    // A lone ":" passes, so "host:" parses and Port() then returns an empty text.
    if (port.size() > 1 && !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail("parse \"" + std::string(text) + "\": invalid port \"" + std::string(port) + "\" after host");
    }
    u.Host = std::string(authority);
    u.HasAuthority = true;
  } else if (u.Scheme.empty()) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail("parse \"" + std::string(text) + "\": first path segment in URL cannot contain colon");
    }
  }
  u.Path = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (HasAuthority || !Host.empty()) {
    out += "//";
    if (!User.empty()) out += User + "@";
    out += Host;
    if (!Path.empty() && Path.front() != '/') out += '/';
  }
  out += Path;
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (HasFragment && !Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  host.remove_suffix(portOf(host).size());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  const std::string_view port = portOf(Host);
  return port.empty() ? std::string() : std::string(port.substr(1));
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL out;
  if (!ref.Scheme.empty()) {
    out = ref;
    out.Path = removeDotSegments(ref.Path);
    return out;
  }
  out.Scheme = base.Scheme;
  if (ref.HasAuthority) {
    out.User = ref.User;
    out.Host = ref.Host;
    out.HasAuthority = true;
    out.Path = removeDotSegments(ref.Path);
    out.RawQuery = ref.RawQuery;
    out.ForceQuery = ref.ForceQuery;
  } else {
    out.User = base.User;
    out.Host = base.Host;
    out.HasAuthority = base.HasAuthority;
    if (ref.Path.empty()) {
      out.Path = base.Path;
      // A bare "?" counts as a query, so it replaces the base's query with an empty one instead of
      // inheriting it.
      const bool refQuery = !ref.RawQuery.empty() || ref.ForceQuery;
      out.RawQuery = refQuery ? ref.RawQuery : base.RawQuery;
      out.ForceQuery = refQuery ? ref.ForceQuery : base.ForceQuery;
    } else {
      if (ref.Path.front() == '/') {
        out.Path = removeDotSegments(ref.Path);
      } else {
        std::string merged;
        if (base.HasAuthority && base.Path.empty()) {
          merged = "/" + ref.Path;
        } else {
          // The base's last segment is replaced: base path "/a/b" with "../c" merges to "/a/../c",
          // which resolves to "/c".
          const std::size_t slash = base.Path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base.Path.substr(0, slash + 1)) + ref.Path;
        }
        out.Path = removeDotSegments(merged);
      }
      out.RawQuery = ref.RawQuery;
      out.ForceQuery = ref.ForceQuery;
    }
  }
  // The base's fragment is dropped even when the reference is empty.
  out.Fragment = ref.Fragment;
  out.HasFragment = ref.HasFragment;
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t dotdots = 0;  // leading ".." segments of a relative path that stay
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // The first dotdots entries of out are ".." and must not be popped. "a/../../b" drops "a",
      // keeps the second ".." and ends as "../b"; a rooted path ignores a ".." at its root.
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

}  // namespace tolvarkit
