/*
 * Converts check bundles between their database form and the form the service works with. Metric
 * filters are the intricate part: the stored array text is cut into groups by brace matching,
 * split at commas and unquoted, then reshaped into rules, while the way back validates each rule
 * and writes it with quotes. Reading is lenient and gives no rules for text it cannot follow;
 * writing refuses invalid rules with an error. No state is kept between calls.
 */
#include "check/bundle_rows.h"

#include <algorithm>

#include <re2/re2.h>

#include "search/v3_parser.h"
#include "toolkit/parse_number.h"

namespace dravik::check {

namespace {

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// One element as the database writes it: quoted with backslash escapes, or bare (where a
// backslash escapes too, and NULL stands for no value). Blank elements are empty.
std::string unquoteElement(std::string_view raw) {
  raw = trimBlanks(raw);
  // Compared before the quotes are removed, so a quoted "NULL" remains ordinary text.
  if (raw == "NULL" || raw == "null" || raw == "Null") return {};
  std::string out;
  out.reserve(raw.size());
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // The escaped character is taken as it is, so "a\"b" in quotes reads as a"b. A backslash at
    // the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else {
      out += c;
    }
  }
  // Quoted blanks count as empty as well, but blanks around other quoted text are kept.
  if (trimBlanks(out).empty()) return {};
  return out;
}

// The end of the brace group opened at text[open]: the index of its closing brace, or npos.
std::size_t closingBrace(std::string_view text, std::size_t open) {
  // In {a,{b}} with open 0, the depth goes 1, 2, 1, 0 and the result is 6, the last brace.
  // text[open] must be an opening brace outside quotes.
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    // Skips the escaped character, so an escaped quote or brace changes neither the quoting nor
    // the depth.
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '{') {
      ++depth;
    } else if (!quoted && c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Appends the innermost arrays of the group's inner text as rules; a group of plain elements is
// one rule.
void collectRules(std::string_view inner, std::vector<std::vector<std::string>>& rules) {
  const std::string_view trimmed = trimBlanks(inner);
  if (trimmed.empty()) return;
  // The first character decides for the whole group: a brace means nested groups, anything else a
  // single rule.
  if (trimmed.front() != '{') {
    std::vector<std::string> rule;
    // The split must come first and leave quotes in place; unquoting earlier would expose commas
    // that belong to an element.
    for (const auto& field : splitCommas(inner)) rule.push_back(unquoteElement(field));
    rules.push_back(std::move(rule));
    return;
  }
  // Walks the sibling groups: {a,b},{{c},{}} yields the rules [a,b], [c] and an empty one.
  std::size_t at = 0;
  while (at < inner.size()) {
    const std::size_t open = inner.find('{', at);
    if (open == std::string_view::npos) return;
    const std::size_t close = closingBrace(inner, open);
    if (close == std::string_view::npos) return;
    const std::string_view sub = inner.substr(open + 1, close - open - 1);
    // Handled here because the recursive call returns on empty text without adding a rule.
    if (trimBlanks(sub).empty()) {
      rules.emplace_back();
    } else {
      collectRules(sub, rules);
    }
    at = close + 1;
  }
}

// The counterpart of unquoteElement. Since each element is quoted, commas, braces and the word
// NULL inside it stay plain text.
std::string quoteElement(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Fields keep their quotes and escapes for unquoteElement to remove. Empty fields count: "a,,b"
// gives three, and empty text gives one.
std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both characters are copied together, so an escaped quote does not end the quoted part.
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      fields.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next field.
      current.clear();
      continue;
    }
    current += c;
  }
  fields.push_back(std::move(current));
  return fields;
}

// Text without a complete outer brace group gives no rules, not an error.
std::vector<std::vector<std::string>> readFilterRulesText(std::string_view text) {
  std::vector<std::vector<std::string>> rules;
  text = trimBlanks(text);
  // Arrays whose bounds do not start at 1 come with their dimensions first: "[0:1][1:4]={...}".
  if (text.starts_with('[')) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return rules;
    text = trimBlanks(text.substr(eq + 1));
  }
  if (!text.starts_with('{')) return rules;
  const std::size_t close = closingBrace(text, 0);
  if (close == std::string_view::npos) return rules;
  collectRules(text.substr(1, close - 1), rules);
  return rules;
}

// Stored rules have the tag query at a fixed place; here it is announced by the word "tags" and
// left out when empty. Stored [allow, cpu, q, note] becomes [allow, cpu, tags, q, note], and with
// an empty query [allow, cpu, note].
std::vector<std::vector<std::string>> metricFiltersFromText(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  if (text == "{}") return out;
  for (auto& elements : readFilterRulesText(text)) {
    std::vector<std::string> rule;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // Only a rule of four or more elements has a tag query in third place; the third element of
      // a shorter one is passed on unchanged.
      if (i == 2 && elements.size() >= 4) {
        if (!elements[i].empty()) {
          rule.emplace_back("tags");
          rule.push_back(std::move(elements[i]));
        }
        continue;
      }
      rule.push_back(std::move(elements[i]));
    }
    out.push_back(std::move(rule));
  }
  return out;
}

// The reverse of metricFiltersFromText: each rule that has elements is written as type,
// expression, tag query and comment, with empty text for what is missing. The first invalid rule
// ends the conversion.
errors::Result<std::string> metricFiltersText(const std::vector<std::vector<std::string>>& rules) {
  // Rules that are all empty are no rules: the database refuses a dimension of empty arrays.
  if (std::all_of(rules.begin(), rules.end(), [](const auto& rule) { return rule.empty(); })) return std::string("{}");
  std::string out = "{";
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const auto& rule = rules[r];
    if (r > 0) out += ',';
    if (rule.empty()) {
      out += "{}";
      continue;
    }
    const std::string& type = rule[0];
    if (type != "allow" && type != "deny" && type != "selector") {
      return std::unexpected(errors::Validation("metric_filters", "filter rule type", type));
    }
    // A rule of a type alone matches every name: [deny] is written as {"deny",".*","",""}.
    std::string expression = ".*";
    std::string tagQuery;
    std::string comment;
    if (rule.size() > 1) {
      expression = rule[1];
      if (expression.empty()) {
        return std::unexpected(errors::Validation("metric_filters", "regular expression", "must not be empty"));
      }
      // Compiled only to check the expression before it is stored. Quiet keeps RE2 from logging
      // the failure, which goes back to the caller.
      RE2 compiled(expression, RE2::Quiet);
      if (!compiled.ok()) return std::unexpected(errors::Validation("metric_filters", "regular expression", expression));
    }
    if (rule.size() > 2) {
      if (rule[2] != "tags") {
        // "tags" with nothing after it cannot announce a query, so the word itself is the comment;
        // this also keeps rule[3] from being read past the end.
        comment = rule[2];
      } else if (rule.size() == 3) {
        comment = "tags";
      } else {
        tagQuery = rule[3];
        if (auto tree = search::NewV3Parser(tagQuery).Parse(); !tree) {
          return std::unexpected(
              errors::Wrap(tree.error(), errors::ErrInvalidValue, "invalid metric_filters tag query: " + tagQuery));
        }
        if (rule.size() > 4) comment = rule[4];
      }
    }
    out += '{';
    out += quoteElement(type) + ',' + quoteElement(expression) + ',' + quoteElement(tagQuery) + ',' +
           quoteElement(comment);
    out += '}';
  }
  out += '}';
  return out;
}

// Fills gaps only: a key already in the configuration keeps its value, and parameters without a
// default are skipped.
void addModuleDefaults(Config& config, const module::Module& mod) {
  for (const auto& param : mod.CheckConfig.Parameters) {
    if (!param.Default || config.Find(param.Name)) continue;
    config.Items.push_back({param.Name, json::Value(*param.Default)});
  }
}

// An empty CID gives 0, which checkBundleToDB takes as a new bundle. "/check_bundle/12" and a bare
// "12" both give 12.
errors::Result<std::int32_t> bundleIDFromCID(const std::string& cid) {
  if (cid.empty()) return 0;
  std::string_view text = cid;
  constexpr std::string_view kPrefix = "/check_bundle/";
  if (auto at = text.find(kPrefix); at != std::string_view::npos) text = text.substr(at + kPrefix.size());
  auto id = toolkit::ParseDecimalInt32(text);
  if (!id) return std::unexpected(errors::Validation("check_bundle", "_cid", cid));
  return *id;
}

CheckBundle checkBundleFromDB(db::CheckBundle row) {
  CheckBundle b;
  b.CID = "/check_bundle/" + std::to_string(row.CheckBundleID);
  b.AccountID = row.AccountID;
  b.ParentCheckID = row.ParentCheckID;
  b.ParentCheckUUID = std::move(row.ParentCheckUUID);
  b.Created = row.CreatedOn;
  b.LastModified = row.LastModifiedOn;
  b.LastModifiedBy = "/user/" + std::to_string(row.LastModifiedBy);
  b.DisplayName = std::move(row.DisplayName);
  b.Target = std::move(row.Target);
  b.MetricLimit = row.MetricLimit;
  b.Notes = std::move(row.Notes);
  // An empty module leaves the type absent, so that completing the bundle can still take it from
  // the check definition.
  if (!row.CheckModule.empty()) b.Type = std::move(row.CheckModule);
  // Callers do not see the stored word "deleted"; checkBundleToDB maps it back on a save.
  b.Status = row.Status == "deleted" ? "disabled" : std::move(row.Status);
  b.Tags = std::move(row.Tags);
  b.MetricFilters = metricFiltersFromText(row.FilterRules);
  return b;
}

}  // namespace dravik::check
