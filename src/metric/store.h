// The metric store as the metric service sees it. MetricDB (metric/db/metric_db.h) is the store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "metric/db/records.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::metric {

// The account is always the request context's. Operations run in the transaction when one is
// given, else on the store's pool.
class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  virtual errors::Result<std::vector<db::Metadata>> GetMetadata(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                const std::vector<std::string>& checkUUIDs,
                                                                const std::vector<std::string>& metricNames) = 0;
  virtual errors::Result<db::Metric> SaveMetric(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const db::Metric& m) = 0;
};

}  // namespace dravik::metric
