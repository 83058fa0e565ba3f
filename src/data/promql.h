// PromQL-compatible queries of the data service: the query records the routes fill, and what each
// operation gives back. The records and the answer are the gateway's own: the service hands the
// gateway a copy of the record as it stands once the account and defaults are in.
#pragma once

#include "lumbra/promql.h"

namespace dravik::data {

using PromQLInstantQuery = lumbra::PromQLInstantQuery;
using PromQLRangeQuery = lumbra::PromQLRangeQuery;
using PromQLSeriesQuery = lumbra::PromQLSeriesQuery;
// Serves both the label-names and the label-values queries.
using PromQLLabelQuery = lumbra::PromQLLabelQuery;
using PromQLMetadataQuery = lumbra::PromQLMetadataQuery;
using PromQLResponse = lumbra::PromQLResponse;
using PromQLError = lumbra::PromQLError;
// The envelope (none when the gateway gave none), whether it came from the result cache, and the
// failure: the shared error record for refusals, a PromQLError for a failed evaluation. A failed
// query may bring its envelope beside its failure.
using PromQLAnswer = lumbra::PromQLAnswer;
using PromQLFailure = lumbra::PromQLFailure;

// The range query's default span reaches this far back from now.
inline constexpr long long PromQLDefaultRangeSeconds = 2'592'000;
inline constexpr const char* PromQLDefaultStep = "60";

}  // namespace dravik::data
