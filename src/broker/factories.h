// The clients the broker service builds for a request: agent and aggregator clients from the
// agent-client pool, and clients of the alerting queue from the queue settings.
#pragma once

#include <memory>

#include "broker/views.h"
#include "logger/logger.h"
#include "mq/mq.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::broker {

// Clients whose CN map holds the one entry of the CN and the URL's host and port.
VantrelFactory NewVantrelFactory(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel);

// Connects, and while that fails logs the configuration (never the user or the password) and tries
// again a reconnect delay later, until the request's context ends.
MQFactory NewMQFactory(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel);

// The queue client's configuration from the broker queue's settings.
mq::Config brokerMQConfig();

}  // namespace dravik::broker
