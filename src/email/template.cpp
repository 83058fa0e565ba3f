// File templates: the placeholder language "[% key %]" (also written "<% key %>") over the
// request's data, with includes for keys the data lacks, expanded in a text and an HTML form.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/keys_checks_email.h"
#include "email/email.h"

namespace dravik::email {
namespace {

// 8 MiB, applied to each template and include file on its own.
constexpr std::size_t kMaxTemplate = 8u << 20;

std::string convertMarkers(std::string text) {
  for (auto [from, to] : {std::pair{"<%", "[%"}, std::pair{"%>", "%]"}}) {
    // Marker and replacement are both two bytes, so positions stay valid and the search can go on
    // right behind the replaced pair.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 2)) {
      text.replace(at, 2, to);
    }
  }
  return text;
}

std::string trimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// The result has at least one element, even for an empty key, so scan() may use names[0]
// unchecked. "a..b" gives "a", "" and "b".
std::vector<std::string> splitDots(const std::string& key) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = key.find('.', start);
    out.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  // Each input character is handled once, so the "&" of an entity just written is not escaped
  // again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// The file's bytes; none when it does not exist. Any other failure is the error's text.
std::expected<std::optional<std::string>, std::string> readFile(const std::optional<std::string>& path) {
  // No path is what TemplatePath returns for a name outside its folder; it is treated like a file
  // that does not exist.
  if (!path) return std::optional<std::string>();
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(std::strerror(errno));
  }
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any data arrives; that is not a failure, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before the close, which may change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    // The size is checked after each chunk, so at most one chunk of 64 KiB is held beyond the
    // limit. A file of exactly 8 MiB is accepted.
    if (out.size() > kMaxTemplate) {
      ::close(fd);
      return std::unexpected("file too large");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// One scan over the text; a second pass removes placeholders whose key the data lacks instead of
// reading includes.
errors::Result<std::string> scan(std::string_view x, const Expansion& how, bool secondPass, bool& includeUsed) {
  // last marks the end of what has been copied or replaced, start the next opening marker. In "Hi
  // [% a %]!" start is 3 and end is 8; "Hi " is copied, the key is trimmed to "a", and last
  // becomes 10, where the "!" follows.
  std::string out;
  std::size_t last = 0;
  std::size_t start = x.find("[%");
  while (start != std::string_view::npos && start + 2 < x.size()) {
    const std::size_t end = x.find("%]", start + 2);
    // An opening marker that is never closed is ordinary text; the final append copies it with the
    // rest.
    if (end == std::string_view::npos) break;
    out.append(x.substr(last, start - last));
    const std::vector<std::string> names = splitDots(trimSpace(x.substr(start + 2, end - start - 2)));
    last = end + 2;
    // Only the first part of the key decides between data and include. With {"user": {"name":
    // "Ann"}}, "user.name" gives Ann, while "user.nick" becomes null and is not looked up as a
    // file.
    if (how.Data.is_object() && how.Data.contains(names[0])) {
      const json::Value* value = &how.Data.at(names[0]);
      static const json::Value kNull;
      for (std::size_t i = 1; i < names.size() && value->is_object(); ++i) {
        auto member = value->find(names[i]);
        value = member == value->end() ? &kNull : &*member;
      }
      if (value->is_string()) {
        out += how.HTML ? escapeHTML(value->get<std::string>()) : value->get<std::string>();
      } else {
        // Values other than strings are written as JSON followed by a line feed; a missing member
        // comes out as null.
        out += json::Write(*value, {.escapeHTML = how.HTML});
        out += '\n';
      }
    } else if (!secondPass) {
      // This path is only for the error text. The file is opened through TemplatePath, which keeps
      // keys such as "../x" inside the include folder.
      const std::string file = how.IncludeDir + "/" + names[0] + how.Extension;
      auto include = readFile(TemplatePath(how.IncludeDir, names[0] + how.Extension));
      if (!include) {
        return std::unexpected(errors::WrapForeign(
            {include.error(), {}}, errors::ErrEmail,
            fmt::format("unable to read email {}template include file: {}", how.HTML ? "html " : "", file)));
      }
      // Include text goes to the output and is not searched in this pass, so its placeholders wait
      // for the second. A missing or empty include leaves the placeholder as it was written.
      if (*include && !(*include)->empty()) {
        out += convertMarkers(std::move(**include));
        includeUsed = true;
      } else {
        out.append(x.substr(start, end + 2 - start));
      }
    }
    start = x.find("[%", last);
  }
  out.append(x.substr(std::min(last, x.size())));
  return out;
}

}  // namespace

std::optional<std::string> TemplatePath(std::string_view dir, std::string_view name) {
  // The path is later opened as a C string, which would end at an embedded NUL and name a
  // different file from the one checked here.
  if (name.find('\0') != std::string_view::npos || dir.find('\0') != std::string_view::npos) return std::nullopt;
  // Joined as text, so an absolute name cannot replace the folder.
  const std::filesystem::path base = std::filesystem::path(std::string(dir)).lexically_normal();
  const std::filesystem::path joined = std::filesystem::path(std::string(dir) + "/" + std::string(name)).lexically_normal();
  std::string prefix = base.string();
  // The slash makes the comparison stop at a folder boundary. With dir "/t", the name "../t2/x"
  // joins to "/t2/x", which begins with "/t" but not with "/t/", and is refused. The size test
  // below refuses a name that leads to the folder itself.
  if (!prefix.ends_with('/')) prefix += '/';
  const std::string path = joined.string();
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  return path;
}

errors::Result<std::string> Expand(std::string_view text, const Expansion& how) {
  bool includeUsed = false;
  auto first = scan(text, how, false, includeUsed);
  // The second pass is needed only if an include brought in new text. Since it reads no files,
  // includes do not nest and one that names itself cannot loop.
  if (!first || !includeUsed) return first;
  bool ignored = false;
  return scan(*first, how, true, ignored);
}

errors::Status Service::FromTemplate(Message* msg) {
  if (msg == nullptr || msg->Template.empty()) {
    return std::unexpected(errors::New(errors::ErrInvalidRequest, "invalid email request: missing template"));
  }
  // Data that is not an object is replaced, since string keys can be set only on an object. The
  // values set below overwrite entries of the same name from the caller.
  if (!msg->Data || !msg->Data->is_object()) msg->Data = json::Value::object();
  json::Value& data = *msg->Data;
  data["subject"] = msg->Subject;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  data["year"] = local.tm_year + 1900;
  const std::string address2 = config::EmailCorpHQAddress2();
  data["address"] = address2.empty() ? config::EmailCorpHQAddress1() : config::EmailCorpHQAddress1() + ", " + address2;
  std::string cityStateZip;
  // Separators are added only along with their part, as in "Springfield, IL 62701"; without a city
  // the text starts at the state.
  if (const auto city = config::EmailCorpHQCity(); !city.empty()) cityStateZip += city + ", ";
  if (const auto state = config::EmailCorpHQState(); !state.empty()) cityStateZip += state + " ";
  cityStateZip += config::EmailCorpHQZipcode();
  data["citystatezip"] = cityStateZip;
  data["phone"] = config::EmailCorpHQPhone();

  const std::string dir = config::EmailTemplatePath();
  std::string results[2];
  // Both forms expand the same data; index 0 holds the text and 1 the HTML. Includes carry the
  // extension of the form, so a text template never pulls in an HTML include.
  for (bool html : {false, true}) {
    const std::string extension = html ? ".html" : ".txt";
    const std::string file = dir + "/" + msg->Template + extension;
    auto text = readFile(TemplatePath(dir, msg->Template + extension));
    if (!text) {
      return std::unexpected(errors::WrapForeign(
          {text.error(), {}}, errors::ErrEmail,
          fmt::format("unable to read email {}template file: {}", html ? "html " : "", file)));
    }
    // One of the two files may be missing. Only if neither form yields any text is the template
    // reported as not found.
    if (!*text) continue;
    auto expanded = Expand(convertMarkers(std::move(**text)),
                           Expansion{.Data = data, .HTML = html, .IncludeDir = dir + "/includes", .Extension = extension});
    if (!expanded) return std::unexpected(expanded.error());
    results[html ? 1 : 0] = std::move(*expanded);
  }
  if (results[0].empty() && results[1].empty()) {
    return std::unexpected(errors::New(errors::ErrNotFound, "email template not found: " + msg->Template));
  }
  // An empty form leaves a part the caller may already have set untouched.
  if (!results[0].empty()) msg->Parts["text/plain"] = std::move(results[0]);
  if (!results[1].empty()) msg->Parts["text/html"] = std::move(results[1]);
  return {};
}

}  // namespace dravik::email
