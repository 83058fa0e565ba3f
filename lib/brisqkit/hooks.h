// The owner's callbacks of a brisq client. With direct hooks they run on the client's tasks: the
// authentication, bind, unbind, status and disconnect hooks on the command task, the message hook
// on the data task, the error hook on whichever task reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brisqkit/error.h"
#include "brisqkit/protocol.h"

namespace brisqkit {

class Client;

class Hooks {
 public:
  virtual ~Hooks() = default;
  // After every authentication attempt, with its failure or none.
  virtual void AuthHook(Client&, const std::optional<Error>&) {}
  virtual void BindHook(Client&, const BindReq&) {}
  virtual void DisconnectHook(Client&) {}
  virtual void ErrorLogHook(Client&, std::string_view) {}
  // True when the hook consumed the message; otherwise it waits for Receive.
  virtual bool MessageHook(Client&, Message&) { return false; }
  virtual void StatusHook(Client&, const std::map<std::string, std::uint32_t>&) {}
  virtual void UnbindHook(Client&, const UnbindReq&) {}
};

}  // namespace brisqkit
