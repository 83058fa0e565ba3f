/*
 * Reads the parts of a search text that need more than one character of context, and turns metric
 * names into match nodes. The tag helpers append to the caller's buffer and answer with a tagStep
 * that says whether to go on, stop or handle the character itself. They advance the caller's
 * reader, where 0 marks the end, so a character read too far is put back with Unread.
 */
#include "search/detail/scan.h"

#include <fmt/format.h>

#include "tolvarkit/base64.h"
#include "tolvarkit/metric_name.h"

namespace dravik::search::detail {

errors::Error tooDeep(std::source_location where) {
  return errors::New(errors::ErrInvalidValue, fmt::format("search query nested deeper than {} levels", kMaxSearchDepth),
                     where);
}

errors::Error unreadFailed(std::source_location where) {
  return errors::New(errors::ErrBuffer, "unable to unread to scan buffer", where);
}

tolvarkit::RuneReader searchReader(std::string_view text) {
  return tolvarkit::RuneReader(std::string(text.substr(0, text.find('\0'))));
}

std::string scanQuoted(tolvarkit::RuneReader& r, char32_t close, std::optional<char32_t> escape) {
  std::string out;
  while (true) {
    char32_t c = r.Read();
    if (c == 0 || c == close) return out;
    if (escape && c == *escape) {
      char32_t next = r.Read();
      // With a double quote as close and a backslash as escape, a\"b gives a"b, while a\nb keeps
      // its backslash, as does a text ending in one.
      if (next != close) tolvarkit::AppendRune(out, c);
      if (next == 0) return out;
      tolvarkit::AppendRune(out, next);
      continue;
    }
    tolvarkit::AppendRune(out, c);
  }
}

errors::Result<tagStep> scanSharedTagChar(tolvarkit::RuneReader& r, char32_t c, std::string& buf,
                                          std::source_location where) {
  if (c == '\\') {
    char32_t next = r.Read();
    if (next == 0) {
      buf += '\\';
      return tagStep::end;
    }
    if (next == '"') {
      buf += '"';
    } else {
      buf += '\\';
      // Put back because it may have a meaning of its own, such as a "|" that opens a stream-tag
      // block.
      if (!r.Unread()) return std::unexpected(unreadFailed(where));
    }
    return tagStep::next;
  }
  if (c == '"') {
    buf += escapeWC(scanQuoted(r, '"', U'\\'));
    return tagStep::next;
  }
  if (c == '|') {
    buf += '|';
    if (r.Peek(3) == "ST[") {
      // Copies through the first "]", or to the end of the input if the block is unclosed.
      while (true) {
        char32_t t = r.Read();
        if (t == 0) break;
        tolvarkit::AppendRune(buf, t);
        if (t == ']') break;
      }
    }
    return tagStep::next;
  }
  return tagStep::other;
}

errors::Result<tagStep> keepBareB(tolvarkit::RuneReader& r, char32_t next, std::string& buf,
                                  std::source_location where) {
  buf += 'b';
  // At the end of the input there is no character to give back.
  if (next == 0) return tagStep::end;
  if (!r.Unread()) return std::unexpected(unreadFailed(where));
  return tagStep::next;
}

errors::Status appendDecodedBase64(std::string& buf, const std::string& text, char32_t quote,
                                   std::source_location where) {
  auto decoded = tolvarkit::DecodeBase64(text);
  if (!decoded) return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to decode base64 token", where));
  buf += quote == '/' ? '/' + *decoded + '/' : *decoded;
  return {};
}

// A name without stream tags still gives an "and" node, with one child.
errors::Result<std::unique_ptr<QueryNode>> splitStreamTags(std::string_view category, std::string_view text) {
  auto name = tolvarkit::ParseMetricName(text);
  if (!name) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{name.error().Text(), {}}, errors::ErrParser,
                                               "unable to parse metric stream tags"));
  }
  auto node = NewQueryNode(OpAnd, "", "");
  node->Nodes.push_back(NewQueryNode(OpMatch, category, name->Name));
  for (const auto& tag : name->StreamTags) node->Nodes.push_back(NewQueryNode(OpMatch, tag.Category, tag.Value));
  return node;
}

}  // namespace dravik::search::detail
