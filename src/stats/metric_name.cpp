/*
 * Builds a metric's full name by plain concatenation, taking the service tag from the request
 * context.
 */
#include "stats/metric_name.h"

#include "request/accessors.h"

namespace dravik::stats {

std::string_view ServiceTag(const request::Context& ctx) {
  auto label = request::ContextService(ctx);
  // Both results are string literals, so the returned view outlives the context and its label.
  if (label && *label == "proxy") return "proxy";
  return "api";
}

std::string MetricName(std::string_view host, const request::Context& ctx, std::string_view metric,
                       std::string_view kind, std::string_view operation, std::string_view units,
                       const ExtraTags& extra) {
  std::string name;
  // The fixed text with the longest service tag and units takes 65 bytes; 80 leaves 15 for extra
  // tags, and longer ones just make the string grow.
  name.reserve(metric.size() + host.size() + kind.size() + operation.size() + units.size() + 80);
  name += metric;
  name += "|ST[component:dravik,service:";
  name += ServiceTag(ctx);
  name += ",host:";
  name += host;
  name += ",kind:";
  name += kind;
  name += ",operation:";
  name += operation;
  if (!units.empty()) {
    name += ",units:";
    name += units;
  }
  for (const auto& [key, value] : extra) {
    name += ',';
    name += key;
    name += ':';
    name += value;
  }
  name += ']';
  return name;
}

}  // namespace dravik::stats
