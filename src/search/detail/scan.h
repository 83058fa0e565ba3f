// What the two search grammars share: token kinds, quoted-text reading, the nesting bound and the
// split of a metric name with stream tags into match nodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "search/query_tree.h"
#include "tolvarkit/rune_reader.h"

namespace dravik::search::detail {

enum scanToken {
  tokenEOF = 0,
  tokenIllegal = 1,
  tokenWS = 2,
  tokenOP = 3,
  tokenCP = 4,
  tokenColon = 5,
  tokenComma = 6,
  tokenKeyword = 7,
  tokenTagCat = 8,
  tokenTagVal = 9,
};

struct token {
  scanToken kind = tokenEOF;
  std::string text;
};

// Groups nested deeper than this are refused, so a hostile search cannot exhaust the stack.
inline constexpr int kMaxSearchDepth = 64;

errors::Error tooDeep(std::source_location where = std::source_location::current());

// The reader of a search text. A NUL character ends the text, as the end of the input does.
tolvarkit::RuneReader searchReader(std::string_view text);

// Reads up to the closing character (not included) or the end of the input; an unclosed text runs
// to the end. The escape character makes a following closing character literal and is kept before
// any other character.
std::string scanQuoted(tolvarkit::RuneReader& r, char32_t close, std::optional<char32_t> escape);

// A "__name" value with stream tags becomes an "and" of the bare name's match and one match per
// stream tag, in order.
errors::Result<std::unique_ptr<QueryNode>> splitStreamTags(std::string_view category, std::string_view text);

errors::Error unreadFailed(std::source_location where = std::source_location::current());

// Reads the next token of either grammar's scanner; a scan failure is reported as a buffer fault.
template <class Scanner>
errors::Status nextToken(Scanner& s, token& out, std::source_location where = std::source_location::current()) {
  auto scanned = s.scan();
  if (!scanned) {
    return std::unexpected(
        errors::Wrap(scanned.error(), errors::ErrBuffer, "unable to scan next token from query", where));
  }
  out = std::move(*scanned);
  return {};
}

// What a character read inside a tag token came to: not one of the shared ones, read with what it
// introduced, or the end of the input reached within it.
enum class tagStep { other, next, end };

// The characters both grammars read alike inside a tag token: "\\" (an escaped quote is kept bare,
// before any other character the backslash stays), a double-quoted text (its wildcards escaped) and
// "|" (a stream-tag block "ST[...]" is copied whole, since ":", ",", "(" and ")" inside it belong to
// the name).
errors::Result<tagStep> scanSharedTagChar(tolvarkit::RuneReader& r, char32_t c, std::string& buf,
                                          std::source_location where = std::source_location::current());
// After "b" and a character that opens no base64 text: the "b" is kept and the character given back.
errors::Result<tagStep> keepBareB(tolvarkit::RuneReader& r, char32_t next, std::string& buf,
                                  std::source_location where = std::source_location::current());
// The decoded form of a base64 text that was quoted with the character; a "/" quote marks a regular
// expression and stays around the decoded text.
errors::Status appendDecodedBase64(std::string& buf, const std::string& text, char32_t quote,
                                   std::source_location where = std::source_location::current());

}  // namespace dravik::search::detail
