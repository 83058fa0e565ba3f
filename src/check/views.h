// The collaborators of the check service beside its store: the time-series database, through the
// one operation it needs, and the agent client, through the operations it sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "vantrel/client.h"

namespace dravik::check {

// Writes a check's tag set to the account's time-series cluster; gives the number of tags written.
class Lumbra {
 public:
  virtual ~Lumbra() = default;
  virtual errors::Result<std::int64_t> UpdateCheckTags(const request::Context& ctx, std::string_view checkUUID,
                                                       const std::vector<std::string>& tags) = 0;
};

// A view that answers every call with "Unavailable": for a server whose time-series gateway is not
// there, so check reads still work and tag writes fail clearly.
std::shared_ptr<Lumbra> UnavailableLumbra();

// The agent operations the check service sends (vantrel::Client implements them).
class VantrelClient {
 public:
  virtual ~VantrelClient() = default;
  using Parts = vantrel::Client::Parts;
  virtual errors::Status TavoDeleteCheck(const request::Context& ctx, std::string_view checkUUID,
                                         const Parts& extra) = 0;
  virtual errors::Status TavoDeleteFilter(const request::Context& ctx, std::string_view id, const Parts& extra) = 0;
  virtual errors::Result<vantrel::Check> TavoShowCheck(const request::Context& ctx, std::string_view checkUUID,
                                                       const Parts& extra) = 0;
  virtual errors::Result<vantrel::Filterset> TavoShowFilter(const request::Context& ctx, std::string_view id,
                                                            const Parts& extra) = 0;
  virtual errors::Result<vantrel::Check> TavoSubmitCheck(const request::Context& ctx, std::string_view checkUUID,
                                                         std::string_view definition, const Parts& extra) = 0;
  virtual errors::Result<vantrel::Filterset> TavoSubmitFilter(const request::Context& ctx, std::string_view name,
                                                              std::string_view definition, const Parts& extra) = 0;
  virtual errors::Result<vantrel::Check> TavoTestCheck(const request::Context& ctx, std::string_view definition,
                                                       const Parts& extra) = 0;
  virtual void SetDebug(bool debug) = 0;
  virtual errors::Result<vantrel::Reverses> BrimcastShowReverse(const request::Context& ctx) = 0;
};

// Builds the agent client of one agent or aggregator: its address and the CN map of its group.
using VantrelFactory =
    std::function<std::shared_ptr<VantrelClient>(std::string addr, std::shared_ptr<const vantrel::ClusterCNs> cns)>;

}  // namespace dravik::check
