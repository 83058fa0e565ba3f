// The acknowledgement routes' view of their service, and the factory that builds one for each
// request; tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "acknowledgement/acknowledgement.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class AcknowledgementService {
 public:
  virtual ~AcknowledgementService() = default;
  virtual errors::Result<acknowledgement::Acknowledgement> GetAcknowledgementByID(const request::Context& ctx,
                                                                                  std::int32_t id) = 0;
  virtual errors::Result<acknowledgement::Acknowledgements> GetAcknowledgements(const request::Context& ctx,
                                                                                std::string_view rawQuery) = 0;
  virtual errors::Result<acknowledgement::Acknowledgement> SaveAcknowledgement(
      const request::Context& ctx, const acknowledgement::Acknowledgement* record) = 0;
};
using AcknowledgementServiceFactory = std::function<std::shared_ptr<AcknowledgementService>(Server&)>;
extern AcknowledgementServiceFactory getAcknowledgementService;

}  // namespace dravik::server
