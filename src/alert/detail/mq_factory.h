// The alert exchange's client factory of the alert service: one connected client per call, retried
// a reconnect delay apart until the request's context ends.
#pragma once

#include <memory>

#include "alert/alert.h"

namespace dravik::alert {

Service::MQFactory newMQFactory(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel);

// The client's configuration from the alert exchange's settings.
mq::Config alertMQConfig();

}  // namespace dravik::alert
