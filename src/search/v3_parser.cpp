/*
 * Builds a search tree from the v3 token stream by recursive descent, with one nested parse() call
 * per keyword group. After a complete category term or group the parser reads one more token: a
 * comma continues the level, ")" or the end closes it. A level thus consumes its own closing
 * parenthesis, and its caller goes on with what follows the group. Values before the first keyword
 * fall under the primary category; pri_ is cleared at that keyword.
 */
#include "search/v3_parser.h"

#include <utility>

#include "search/detail/v3_scanner.h"

namespace dravik::search {
namespace {

using detail::token;

// As a default argument the source location is that of the caller, so an error points to the place
// that rejected the text.
errors::Error invalid(std::string message, std::source_location where = std::source_location::current()) {
  return errors::New(errors::ErrInvalidValue, std::move(message), where);
}

// A match of the category and value; a "__name" value with stream tags is split into its parts.
errors::Result<std::unique_ptr<QueryNode>> matchNode(std::string_view cat, std::string_view value) {
  if (cat == "__name" && value.find("|ST[") != std::string_view::npos) return detail::splitStreamTags(cat, value);
  return NewQueryNode(OpMatch, cat, value);
}

}  // namespace

V3Parser::V3Parser(std::string_view text) : s_(std::make_unique<detail::v3Scanner>(text)) {}

// Deleting the scanner through unique_ptr requires the complete v3Scanner type, which the header
// only declares.
V3Parser::~V3Parser() = default;
V3Parser::V3Parser(V3Parser&&) noexcept = default;
V3Parser& V3Parser::operator=(V3Parser&&) noexcept = default;

V3Parser NewV3Parser(std::string_view text) { return V3Parser(text); }

// The flag is read while tokens are scanned, so it has to be set before Parse().
void V3Parser::DecodeBase64(bool decode) { s_->decB64 = decode; }

errors::Result<QueryTree> V3Parser::Parse() {
  QueryTree tree = NewQueryTree();
  if (auto status = parse(*tree.Root, 0); !status) return std::unexpected(status.error());
  return tree;
}

errors::Status V3Parser::parse(QueryNode& node, int depth) {
  if (depth > detail::kMaxSearchDepth) return std::unexpected(detail::tooDeep());
  // What may follow a group or a term: the end of this level, or "," and more terms.
  enum class next { finish, more };
  auto afterTerm = [](const token& tok, std::string_view shown) -> errors::Result<next> {
    if (tok.kind == detail::tokenEOF || tok.kind == detail::tokenCP) return next::finish;
    if (tok.kind == detail::tokenComma) return next::more;
    return std::unexpected(invalid("parse failure, expecting ) or , got " + std::string(shown)));
  };

  while (true) {
    token tok;
    if (auto read = detail::nextToken(*s_, tok); !read) return std::unexpected(read.error());
    switch (tok.kind) {
      case detail::tokenEOF:
        return {};
      case detail::tokenIllegal:
        return std::unexpected(invalid("unable to parse query, illegal token " + tok.text));
      case detail::tokenWS:
      case detail::tokenComma:
        continue;
      case detail::tokenKeyword: {
        auto open = s_->scan();
        if (!open) return std::unexpected(errors::Wrap(open.error(), errors::ErrInvalidValue, "unable to parse keyword"));
        if (open->kind != detail::tokenOP) return std::unexpected(invalid("parse failure, expecting ( got " + open->text));
        pri_ = false;
        auto group = NewQueryNode(QueryOpFromString(tok.text), "", "");
        if (auto status = parse(*group, depth + 1); !status) {
          return std::unexpected(errors::Wrap(status.error(), errors::ErrInvalidValue, "unable to parse child node"));
        }
        // "and(" at the end of the text gets here; "and()" already fails in the nested call, at
        // the ")".
        if (group->Nodes.empty()) return std::unexpected(invalid("unable to parse empty keyword"));
        node.Nodes.push_back(std::move(group));
        auto after = s_->scan();
        if (!after) return std::unexpected(errors::Wrap(after.error(), errors::ErrInvalidValue, "unable to parse keyword"));
        auto step = afterTerm(*after, after->text);
        if (!step) return std::unexpected(step.error());
        if (*step == next::finish) return {};
        continue;
      }
      case detail::tokenTagCat: {
        auto value = s_->scan();
        if (!value) return std::unexpected(errors::Wrap(value.error(), errors::ErrParser, "unable to parse tag value"));
        // A blank may precede a category but not a value: "and(a:1, b:2)" parses, "and(a: 1)" does
        // not.
        if (value->kind == detail::tokenWS) return std::unexpected(invalid("invalid whitespace in query"));
        const bool hasValue = value->kind == detail::tokenTagVal;
        auto match = matchNode(tok.text, hasValue ? std::string_view(value->text) : std::string_view());
        if (!match) return std::unexpected(match.error());
        node.Nodes.push_back(std::move(*match));
        errors::Result<next> step = next::finish;
        if (hasValue) {
          auto after = s_->scan();
          if (!after) return std::unexpected(errors::Wrap(after.error(), errors::ErrInvalidValue, "unable to parse keyword"));
          step = afterTerm(*after, after->text);
        } else {
          // The token read in search of a value is already the one that follows the term, like the
          // comma in "and(a,b)".
          step = afterTerm(*value, "");
        }
        if (!step) return std::unexpected(step.error());
        if (*step == next::finish) return {};
        continue;
      }
      case detail::tokenTagVal: {
        if (!pri_) {
          node.Nodes.push_back(NewQueryNode(OpMatch, "", tok.text));
          continue;
        }
        std::string cat = Primary.empty() ? "__name" : Primary;
        errors::Result<std::unique_ptr<QueryNode>> match = NewQueryNode(OpMatch, "", tok.text);
        if (cat == "__name") {
          match = matchNode(cat, tok.text);
          if (!match) return std::unexpected(match.error());
        }
        // Only a match node takes the category. Primary is stored as written, without the slash
        // and match kind handling of NewQueryNode.
        if ((*match)->Op == OpMatch) (*match)->Cat = cat;
        // For "cpu and(host:web01)" the root gets the match of "cpu" first and the "and" group
        // next.
        node.Nodes.push_back(std::move(*match));
        continue;
      }
      // The ")" that closes a group is consumed right after its last term, so one arriving here
      // follows no term, as in "and()" or "and(a:b,)".
      case detail::tokenOP:
      case detail::tokenCP:
      case detail::tokenColon:
        return std::unexpected(invalid("invalid v3 syntax query"));
    }
  }
}

}  // namespace dravik::search
