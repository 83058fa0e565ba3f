// The annotation routes' view of their service, and the factory that builds one for each request;
// tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "annotation/annotation.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class AnnotationService {
 public:
  virtual ~AnnotationService() = default;
  virtual errors::Result<std::int64_t> DeleteAnnotation(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<annotation::Annotation> GetAnnotationByID(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<annotation::Annotations> GetAnnotations(const request::Context& ctx,
                                                                 std::string_view rawQuery) = 0;
  virtual errors::Result<annotation::Annotation> SaveAnnotation(const request::Context& ctx,
                                                                const annotation::Annotation& record) = 0;
};
using AnnotationServiceFactory = std::function<std::shared_ptr<AnnotationService>(Server&)>;
extern AnnotationServiceFactory getAnnotationService;

}  // namespace dravik::server
