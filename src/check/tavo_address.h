// How one broker agent is reached: its HTTPS address, its certificate name, the certificate
// names of its group with their hosts, and its group's name.
#pragma once

#include <memory>
#include <string>

#include "vantrel/client.h"

namespace dravik::check {

struct TavoAddress {
  std::string Address{};  // "https://host:port", the host bracketed when it holds ':'
  std::string CN{};
  std::shared_ptr<const vantrel::ClusterCNs> CNs{};
  std::string GroupName{};
};

}  // namespace dravik::check
