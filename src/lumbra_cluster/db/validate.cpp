/*
 * Checks a cluster record field by field and stops at the first broken rule; SaveTolvarCluster
 * runs it before any SQL.
 */
#include <fmt/format.h>

#include "lumbra_cluster/db/records.h"
#include "toolkit/host_port.h"
#include "toolkit/url_reference.h"

namespace dravik::lumbra_cluster::db {
namespace {

constexpr std::string_view kObject = "tolvar_cluster";
// Compared with size(), which counts bytes: 500 pass, 501 fail, and a two-byte UTF-8 letter counts
// twice.
constexpr std::size_t kMaxDescription = 500;

}  // namespace

errors::Status TolvarCluster::Validate() const {
  if (TolvarClusterID < -1) return std::unexpected(errors::Validation(kObject, "tolvar_cluster_id", TolvarClusterID));
  if (OwnerAccountID < 0) return std::unexpected(errors::Validation(kObject, "owner_account_id", OwnerAccountID));
  if (Hosts.empty()) return std::unexpected(errors::Validation(kObject, "num_hosts", 0));
  for (const auto& host : Hosts) {
    // "db1:9000" is accepted here; a text that does not split must parse as a URL reference below.
    if (toolkit::SplitHostPort(host)) continue;
    if (auto url = toolkit::ParseURLReference(host); !url) {
      return std::unexpected(
          errors::Validation(kObject, "host", fmt::format("parse \"{}\": {}", host, url.error().message)));
    }
  }
  if (Description && Description->size() > kMaxDescription) {
    return std::unexpected(errors::Validation(kObject, "description", "length must be less than 500 characters"));
  }
  return {};
}

}  // namespace dravik::lumbra_cluster::db
