/*
 * Builds error records under ErrMQ, either fresh or around the broker link's failure text, and
 * keeps the caller's source location.
 */
#include "mq/detail/mq_errors.h"

namespace dravik::mq::detail {

errors::Error mqError(std::string message, std::source_location where) {
  return errors::New(errors::ErrMQ, std::move(message), where);
}

errors::Error wrapAMQP(const AMQPError& err, std::string message, std::source_location where) {
  return errors::WrapForeign(errors::Foreign{err.Text(), {}}, errors::ErrMQ, std::move(message), where);
}

}  // namespace dravik::mq::detail
