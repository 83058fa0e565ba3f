// The annotation resource: a titled period of an account with a category and the metrics it
// concerns. The service checks the caller's permission bits, reads and checks the API record,
// confirms each related metric through the metric service, and converts to and from the store's
// record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotation/db/annotation_db.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "metric/metric.h"
#include "metric/search_request.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::annotation {

inline constexpr std::string_view kAnnotationPrefix = "/annotation/";

struct Annotation {
  std::string CID{};                                       // "_cid"
  std::int64_t Created = 0;                                // "_created"
  std::int64_t LastModified = 0;                           // "_last_modified"
  std::string LastModifiedBy{};                            // "_last_modified_by"
  std::optional<std::string> Category{};                   // "category"
  std::optional<std::string> Description{};                // "description"
  std::optional<std::vector<std::string>> RelatedMetrics{};  // "rel_metrics", [] when none on output
  std::optional<std::int64_t> Start{};                     // "start"
  std::optional<std::int64_t> Stop{};                      // "stop"
  std::optional<std::string> Title{};                      // "title"

  json::Value ToJSON() const;
  // Numbers and decimal texts for the integers; a value of the wrong kind (null included) is the
  // key's Validation; the form rules run last.
  static errors::Result<Annotation> UnmarshalJSON(const json::Value& value);
  errors::Status Validate() const;
};

errors::Result<db::Annotation> annotationToDB(const Annotation& a);
Annotation annotationFromDB(const db::Annotation& a);

// The metric service as the annotation service sees it: only whether the metric exists matters.
class MetricService {
 public:
  virtual ~MetricService() = default;
  virtual errors::Result<metric::Metric> GetMetricByID(const request::Context& ctx, metric::IDRequest& req) = 0;
};

struct Annotations {
  std::vector<Annotation> List{};
  bool More = false;
};

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<db::AnnotationDB> db, std::shared_ptr<logger::Logger> log,
          std::shared_ptr<MetricService> metrics);

  errors::Result<Annotations> GetAnnotations(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<Annotation> GetAnnotationByID(const request::Context& ctx, std::int32_t id);
  errors::Result<Annotation> SaveAnnotation(const request::Context& ctx, const Annotation& a);
  errors::Result<std::int64_t> DeleteAnnotation(const request::Context& ctx, std::int32_t id);

 private:
  errors::Status checkRelatedMetrics(const request::Context& ctx, const std::vector<std::string>& entries,
                                     const logger::Data& data);
  errors::Result<Annotation> withRels(const request::Context& ctx, const db::Annotation& stored,
                                      const logger::Data& data);

  std::shared_ptr<db::AnnotationDB> db_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<MetricService> metrics_;
};

// None without an SQL handle; an absent logger becomes the null logger; the metric service may be
// absent.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<MetricService> metrics);

}  // namespace dravik::annotation
