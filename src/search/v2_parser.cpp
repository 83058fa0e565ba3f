/*
 * Builds a search tree from the v2 token stream by recursive descent. A category waits in name_
 * until a value completes the term in onValue(), or until a comma, ")" or the end makes flush()
 * store it without a value. pri_ marks the part before the first "(", where values fall under the
 * primary category. terms_ remembers across all levels which node first used a category.
 */
#include "search/v2_parser.h"

#include <array>
#include <utility>

#include "search/detail/v2_scanner.h"

namespace dravik::search {
namespace {

using detail::token;

struct v2Term {
  std::string_view shortName;
  std::string builtIn;
};

// Built once, read concurrently afterwards.
const std::array<v2Term, 16>& transV2Terms() {
  // The texts sit in a static array, so the pointers TranslateV2Term hands out stay valid after it
  // returns.
  static const std::array<v2Term, 16> terms{{
      {"active", "__active"},
      {"check_active", "__check_active"},
      {"check_broker", "__check_broker"},
      {"broker", "__check_broker"},
      {"check_bundle_id", "__check_bundle_id"},
      {"check_id", "__check_id"},
      {"check_module", "__check_module"},
      {"module", "__check_module"},
      {"check_name", "__check_name"},
      {"check_target", "__check_target"},
      {"target", "__check_target"},
      {"host", "__check_target"},
      {"check_uuid", "__check_uuid"},
      {"uuid", "__check_uuid"},
      {"metric_name", "__name"},
      {"metric", "__name"},
  }};
  return terms;
}

}  // namespace

const std::string* TranslateV2Term(std::string_view name) {
  for (const auto& term : transV2Terms()) {
    if (term.shortName == name) return &term.builtIn;
  }
  return nullptr;
}

V2Parser::V2Parser(std::string_view text, std::string primary)
    : Primary(std::move(primary)), s_(std::make_unique<detail::v2Scanner>(text)) {}

// Defined here, where v2Scanner is a complete type, as the unique_ptr needs in order to delete it.
V2Parser::~V2Parser() = default;
V2Parser::V2Parser(V2Parser&&) noexcept = default;
V2Parser& V2Parser::operator=(V2Parser&&) noexcept = default;

errors::Result<QueryTree> V2Parser::Parse() {
  QueryTree tree = NewQueryTree();
  // Pointers left from an earlier parse may refer to a tree that is gone.
  terms_.clear();
  if (auto status = parse(*tree.Root, 0); !status) return std::unexpected(status.error());
  return tree;
}

void V2Parser::flush(QueryNode& node) {
  if (name_.empty()) return;
  node.Nodes.push_back(NewQueryNode(OpMatch, name_, ""));
  name_.clear();
}

errors::Status V2Parser::onValue(QueryNode& node, std::string text) {
  auto match = NewQueryNode(OpMatch, name_, text);
  if (pri_) {
    match->Cat = Primary.empty() ? "__name" : Primary;
    name_ = match->Cat;
  }
  if (match->Cat == "__name" && text.find("|ST[") != std::string::npos) {
    auto split = detail::splitStreamTags("__name", text);
    if (!split) return std::unexpected(split.error());
    match = std::move(*split);
  }
  // A category met before collects every later term of the same category as alternatives.
  if (auto found = terms_.find(name_); found != terms_.end()) {
    // "(host:a) (host:b)" puts both values into the first group, which becomes an "or"; the second
    // group stays empty and parse() drops it.
    found->second->Op = OpOr;
    found->second->Nodes.push_back(std::move(match));
  } else {
    // The pointer survives growth of Nodes and the move of a group into its parent, since the
    // nodes themselves live on the heap behind unique_ptr.
    terms_.emplace(name_, &node);
    node.Nodes.push_back(std::move(match));
  }
  name_.clear();
  return {};
}

errors::Status V2Parser::parse(QueryNode& node, int depth) {
  if (depth > detail::kMaxSearchDepth) return std::unexpected(detail::tooDeep());
  while (true) {
    token tok;
    if (auto read = detail::nextToken(*s_, tok); !read) return std::unexpected(read.error());
    switch (tok.kind) {
      case detail::tokenEOF:
        flush(node);
        return {};
      case detail::tokenIllegal:
        return std::unexpected(
            errors::New(errors::ErrInvalidValue, "unable to parse query, illegal token " + tok.text));
      case detail::tokenWS:
      case detail::tokenColon:
        continue;
      case detail::tokenOP: {
        if (pri_) {
          // Everything from the first "(" on lives in one node beside the primary values.
          node.Nodes.push_back(NewQueryNode(OpAnd, "", ""));
          QueryNode& rest = *node.Nodes.back();
          pri_ = false;
          // The nested call reads the "(" a second time and now opens a group with it. The depth
          // stays the same because no further parenthesis was entered.
          if (!s_->unread()) return std::unexpected(detail::unreadFailed());
          return parse(rest, depth);
        }
        auto group = NewQueryNode(OpAnd, "", "");
        if (auto status = parse(*group, depth + 1); !status) return status;
        // A group can be empty because its terms went to earlier nodes. Dropping it leaves no
        // dangling entry in terms_, as an entry is made only together with a child.
        if (!group->Nodes.empty()) node.Nodes.push_back(std::move(group));
        continue;
      }
      case detail::tokenCP: {
        // After ")" only blanks, another "(" group or the end may follow.
        char32_t c = s_->read();
        while (c == ' ') c = s_->read();
        // The "(" goes back for the enclosing level, which opens the next group with it.
        if (c != 0 && !s_->unread()) return std::unexpected(detail::unreadFailed());
        if (c != 0 && c != '(') {
          return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid format for v2 query"));
        }
        flush(node);
        return {};
      }
      case detail::tokenComma:
        flush(node);
        continue;
      case detail::tokenTagCat: {
        name_ = std::move(tok.text);
        if (Primary == "__name") {
          if (const auto* builtIn = TranslateV2Term(name_)) name_ = *builtIn;
        }
        continue;
      }
      case detail::tokenTagVal:
        if (auto status = onValue(node, std::move(tok.text)); !status) return status;
        continue;
      default:
        return {};
    }
  }
}

}  // namespace dravik::search
