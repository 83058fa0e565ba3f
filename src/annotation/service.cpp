/*
 * Puts permission checks, logging and metric checks in front of the annotation store. Each public
 * method tests its permission first, then sets up the request log, and only then touches the
 * store. Reads convert the stored rows and attach the related metrics by a second query. A save
 * verifies the related metrics before it writes, and returns the annotation through the same read
 * path. No transaction is passed to the store from here.
 */
#include <nlohmann/json.hpp>

#include "annotation/annotation.h"
#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "toolkit/parse_number.h"
#include "toolkit/uuid.h"

namespace dravik::annotation {

// A missing logger is replaced by a null one, so log_ can be used without a test. The metric
// service may be null, which matters only to saves that carry related metrics.
Service::Service(std::shared_ptr<db::AnnotationDB> db, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<MetricService> metrics)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()), metrics_(std::move(metrics)) {}

// Gives null when there is no SQL handle, so callers must test the result before use.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<MetricService> metrics) {
  auto store = db::NewAnnotationDB(std::move(sql));
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log), std::move(metrics));
}

// Takes a row the store has already read for the account, as the relation query does not check the
// account itself. RelatedMetrics is set even when there are no relations, so a reader sees an
// empty list rather than an absent one.
errors::Result<Annotation> Service::withRels(const request::Context& ctx, const db::Annotation& stored,
                                             const logger::Data& data) {
  Annotation a = annotationFromDB(stored);
  auto rels = db_->GetAnnotationRels(ctx, nullptr, stored.AnnotationID);
  if (!rels) {
    log_->Write(ctx, logger::LvlError, rels.error(), &data, "unable to get annotation relations");
    return std::unexpected(std::move(rels.error()));
  }
  a.RelatedMetrics = std::move(*rels);
  return a;
}

errors::Result<Annotations> Service::GetAnnotations(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetAnnotations"}, {"query", std::string(rawQuery)}};
  // Declared after data, so it is destroyed first and data is still alive at that point. A call
  // refused for lack of permission never gets this far.
  logger::RequestProcessed processed(*log_, ctx, data);
  auto req = sqldb::ParseQueryRequest(rawQuery);
  if (!req) return std::unexpected(std::move(req.error()));
  auto page = db_->GetAnnotations(ctx, nullptr, *req);
  if (!page) {
    log_->Write(ctx, logger::LvlError, page.error(), &data, "unable to get annotations");
    return std::unexpected(std::move(page.error()));
  }
  Annotations out;
  out.More = page->More;
  // Each annotation takes one further query: a page of 20 makes 21 store calls. One failed
  // relation read fails the whole page, so no partial list is returned.
  for (const auto& stored : page->Annotations) {
    auto a = withRels(ctx, stored, data);
    if (!a) return std::unexpected(std::move(a.error()));
    out.List.push_back(std::move(*a));
  }
  return out;
}

errors::Result<Annotation> Service::GetAnnotationByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetAnnotationByID"}, {"id", id}};
  logger::RequestProcessed processed(*log_, ctx, data);
  // Stored ids are positive, and 0 means not stored yet, so such a request is refused without a
  // query.
  if (id <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid id: " + std::to_string(id)));
  auto stored = db_->GetAnnotationByID(ctx, nullptr, id);
  if (!stored) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get annotation");
    return std::unexpected(std::move(stored.error()));
  }
  return withRels(ctx, *stored, data);
}

// Each entry has the form of a check id or UUID, an underscore and a metric name. The first bad
// entry ends the check, and every refusal is logged through the one helper.
errors::Status Service::checkRelatedMetrics(const request::Context& ctx, const std::vector<std::string>& entries,
                                            const logger::Data& data) {
  auto refuse = [&](errors::Error err) -> errors::Status {
    log_->Write(ctx, logger::LvlError, err, &data, "unable to save annotation relations");
    return std::unexpected(std::move(err));
  };
  // Tested before the loop, so without a metric service even an empty list is refused.
  if (!metrics_) {
    return refuse(errors::New(errors::ErrServer, "metric service not initialized for annotation service"));
  }
  for (const auto& entry : entries) {
    // Split at the first underscore, so the metric name may contain more: "12_cpu_user" gives
    // check 12 and metric "cpu_user". Without an underscore the whole entry is taken as the id
    // part and refused further down.
    const auto underscore = entry.find('_');
    const std::string idPart = entry.substr(0, underscore);
    metric::IDRequest req;
    if (auto uuid = toolkit::ParseUUID(idPart)) {
      req.CheckUUID = idPart;
    } else if (auto id = toolkit::ParseDecimalInt32(idPart)) {
      // A check id of 0 is asked for as the check UUID "0", which names no metric.
      if (*id != 0) {
        req.CheckID = *id;
      } else {
        req.CheckUUID = idPart;
      }
    } else {
      return refuse(errors::Validation("annotation", "rel_metrics", "invalid metric: " + entry));
    }
    // Reached by an entry such as "12", whose id is valid but which names no metric. It must come
    // before the substr below, where npos + 1 would wrap to 0 and make the whole entry the name.
    if (underscore == std::string::npos) {
      return refuse(errors::Validation("annotation", "rel_metrics", "invalid metric: " + entry));
    }
    req.MetricName = entry.substr(underscore + 1);
    if (auto found = metrics_->GetMetricByID(ctx, req); !found) {
      return refuse(errors::Validation("annotation", "rel_metrics", "unknown metric: " + entry));
    }
  }
  return {};
}

errors::Result<Annotation> Service::SaveAnnotation(const request::Context& ctx, const Annotation& a) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SaveAnnotation"}, {"req", a.ToJSON()}};
  logger::RequestProcessed processed(*log_, ctx, data);
  // Done before the store is called, so a bad metric leaves nothing written, not even a new
  // category. An absent list skips the check and needs no metric service.
  if (a.RelatedMetrics) {
    if (auto st = checkRelatedMetrics(ctx, *a.RelatedMetrics, data); !st) return std::unexpected(std::move(st.error()));
  }
  auto row = annotationToDB(a);
  if (!row) {
    log_->Write(ctx, logger::LvlError, row.error(), &data, "invalid annotation value");
    return std::unexpected(std::move(row.error()));
  }
  auto saved = db_->SaveAnnotation(ctx, nullptr, *row, a.RelatedMetrics);
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save annotation");
    return std::unexpected(std::move(saved.error()));
  }
  // The id comes from the saved row, since a new annotation has none in the request. Going through
  // the public read attaches the related metrics and also applies its read permission check.
  return GetAnnotationByID(ctx, saved->AnnotationID);
}

errors::Result<std::int64_t> Service::DeleteAnnotation(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteAnnotation"}, {"id", id}};
  logger::RequestProcessed processed(*log_, ctx, data);
  // Reading first turns an unknown id into a "not found" error instead of a count of 0. The delete
  // is a separate transaction, so the count can still be 0 if another request removes the
  // annotation in between.
  if (auto stored = db_->GetAnnotationByID(ctx, nullptr, id); !stored) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get annotation");
    return std::unexpected(std::move(stored.error()));
  }
  auto count = db_->DeleteAnnotation(ctx, nullptr, id);
  if (!count) {
    log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete annotation");
    return std::unexpected(std::move(count.error()));
  }
  return count;
}

}  // namespace dravik::annotation
