// A stored bundle row turned into the API record, and the metric-filter rules in the text form of
// the two-dimensional text array they are stored in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "check/bundle.h"
#include "check/config.h"
#include "check/db/bundle_record.h"
#include "check/module/module.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::check {

// The id of a bundle's "_cid": the text after its first "/check_bundle/" as a 32-bit decimal; 0 for
// an empty "_cid" (a new bundle). A text that does not read fails as an invalid "_cid".
errors::Result<std::int32_t> bundleIDFromCID(const std::string& cid);

// Brokers, configuration, period, timeout, metrics and the per-check lists are left unset: they
// come from the bundle's checks.
CheckBundle checkBundleFromDB(db::CheckBundle row);

// The comma-separated fields of one rule, each as written (quotes kept): a comma inside a quoted
// part does not split, and inside a quoted part a backslash escapes the character after it.
std::vector<std::string> splitCommas(std::string_view text);

// The rules of a stored array text, in any form the database writes it (quoted or bare elements,
// one or two dimensions); each rule's elements unquoted, blank ones empty.
std::vector<std::vector<std::string>> readFilterRulesText(std::string_view text);

// The API form of stored rules: a non-empty tag query (third of four or more elements) becomes
// the two entries "tags" and the query.
std::vector<std::vector<std::string>> metricFiltersFromText(std::string_view text);

// The stored text of API rules: each rule as four quoted elements (type, expression, tag query,
// comment), an empty rule as "{}" (rules that are all empty give "{}", no rule). Types,
// expressions and tag queries are checked.
errors::Result<std::string> metricFiltersText(const std::vector<std::vector<std::string>>& rules);

// Appends, as texts in parameter order, the default of every check-configuration parameter of the
// module that has one and whose name is not yet a key.
void addModuleDefaults(Config& config, const module::Module& mod);

}  // namespace dravik::check
