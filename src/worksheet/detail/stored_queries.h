// The smart queries of a stored worksheet document, read without building the document: a list
// reads each stored document, and only its "queries" member is shown.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "worksheet/worksheet.h"

namespace dravik::worksheet::detail {

// The entries of the document's "queries" array that are objects; none when the member is absent
// or no array. Of each: "name" and "query" when they are texts, "hints" when an array (an entry
// that is no text reads as ""), "order" entries from a graph object (as this system writes them)
// or from a text holding a graph identifier, any other entry leaving an empty place. Refused with
// the document reader's own reason ("invalid JSON", the nesting bound) or "not a JSON object".
// As with the document reader, the first JSON value of the text counts and a repeated member name
// keeps its last value.
std::expected<std::vector<Query>, std::string> ReadStoredQueries(std::string_view document);
// The same queries in the first places of into, whose records are used again (their texts keep
// their room): gives how many. Places after them are left as they are.
std::expected<std::size_t, std::string> ReadStoredQueries(std::string_view document, std::vector<Query>& into);

}  // namespace dravik::worksheet::detail
