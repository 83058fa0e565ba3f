// The error records of the message-queue client: its own failures and the broker link's, all under
// the "MQ" code.
#pragma once

#include <source_location>
#include <string>

#include "errors/errors.h"
#include "mq/amqp.h"

namespace dravik::mq::detail {

errors::Error mqError(std::string message, std::source_location where = std::source_location::current());

// The link's failure text as the inner record.
errors::Error wrapAMQP(const AMQPError& err, std::string message,
                       std::source_location where = std::source_location::current());

}  // namespace dravik::mq::detail
