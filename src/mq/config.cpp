/*
 * Turns configurations, messages and subscription options into JSON and builds the broker URL from
 * a configuration. The JSON writers only read their object, and the one for Config leaves out the
 * user and password. BrokerURL checks the host text first and assembles the URL only when each
 * check has passed; the first failure ends it with an ErrMQ error. Both the configuration's JSON
 * and those errors show the host through redactedHost, while the URL itself carries the escaped
 * user and password.
 */
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "mq/mq.h"

namespace dravik::mq {
namespace {

std::string base64(std::string_view bytes) {
  // Each group of three bytes, full or begun, becomes four characters: 4 bytes give 4 * ((4 + 2) /
  // 3) = 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// A host text that wrongly carries user information keeps it out of messages and logs.
std::string redactedHost(std::string_view host) {
  // The last "@" counts, so "u:p@q@h:1" becomes "xxxxx@h:1" and no part of a password that
  // contains "@" stays visible.
  auto at = host.rfind('@');
  if (at == std::string_view::npos) return std::string(host);
  return "xxxxx" + std::string(host.substr(at));
}

// User information escaped as URLs need it: the reserved characters that would end or split it
// ("@", "/", "?", ":") and everything outside the unreserved set are written as %XX.
std::string escapeUserInfo(std::string_view text) {
  // "%" is not in the kept set, so text that looks escaped already is escaped again: "p@1%"
  // becomes "p%401%25".
  static constexpr std::string_view keep = "-_.~$&+,;=";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// True for empty text as well, which lets "host:" pass with an empty port; BrokerURL then fills in
// the default.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool validHostChar(unsigned char c) {
  // Bytes from 0x80 up are let through, so UTF-8 host names pass.
  if (std::isalnum(c) || c >= 0x80) return true;
  static constexpr std::string_view allowed = "-_.~!$&'()*+,;=:[]<>\"%";
  return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

json::Value Config::ToJSON() const {
  json::Value out = json::Value::object();
  out["host"] = redactedHost(Host);
  out["max_workers"] = MaxWorkers;
  out["timeout"] = Timeout.count();
  out["reconnect_delay"] = ReconnectDelay.count();
  out["exchange"] = Exchange;
  out["exchange_type"] = ExchangeType;
  out["queue"] = Queue;
  out["durable"] = Durable;
  out["auto_delete"] = AutoDelete;
  out["internal"] = Internal;
  out["exclusive"] = Exclusive;
  out["no_wait"] = NoWait;
  if (!BindingKey.empty()) out["binding_key"] = BindingKey;
  return out;
}

json::Value Message::ToJSON() const {
  json::Value out = json::Value::object();
  out["Mandatory"] = Mandatory;
  out["Immediate"] = Immediate;
  out["ContentType"] = ContentType;
  out["Body"] = base64(Body);
  return out;
}

json::Value SubOptions::ToJSON() const {
  json::Value out = json::Value::object();
  if (!ConsumerTag.empty()) out["consumer_tag"] = ConsumerTag;
  out["no_ack"] = NoAck;
  out["no_local"] = NoLocal;
  out["requeue"] = Requeue;
  return out;
}

errors::Result<std::string> BrokerURL(const Config& cfg) {
  const std::string shown = redactedHost(cfg.Host);
  auto urlError = [&](std::string reason) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{std::move(reason), {}}, errors::ErrMQ,
                                               "invalid message queue url: " + shown));
  };

  const std::string_view host = cfg.Host;
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7f) return urlError("invalid control character in URL");
  }
  // A path after the host (a virtual host) travels along unchanged.
  const auto authorityEnd = host.find_first_of("/?#");
  // Without a delimiter authorityEnd is npos and substr takes the whole text. The "@" test below
  // covers this part only; an "@" in the path is left alone.
  const std::string_view authority = host.substr(0, authorityEnd);
  const std::string_view rest = authorityEnd == std::string_view::npos ? "" : host.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return urlError("invalid userinfo");

  std::string name;
  std::string port;
  // Brackets mark an IPv6 address, whose own colons must not be read as the port's: "[::1]:5673"
  // gives the name "::1" and the port "5673".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return urlError("missing ']' in host");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !allDigits(after.substr(1)))) {
      return urlError("invalid port after host");
    }
    name = authority.substr(1, close - 1);
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && !allDigits(authority.substr(colon + 1))) {
      return urlError("invalid port after host");
    }
    for (unsigned char c : authority) {
      if (!validHostChar(c)) return urlError("invalid character in host name");
    }
    const auto colons = std::count(authority.begin(), authority.end(), ':');
    // An IPv6 address without brackets ends here: in "::1" the text after the last colon is all
    // digits, so the port check passes, but two colons leave the port ambiguous.
    if (colons > 1) {
      return std::unexpected(errors::WrapForeign(errors::Foreign{"too many colons in address", {}}, errors::ErrMQ,
                                                 "invalid message queue host: " + shown));
    }
    name = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (port.empty()) port = "5672";

  std::string url = "amqp://" + escapeUserInfo(cfg.User) + ":" + escapeUserInfo(cfg.Password) + "@";
  // Only the bracketed form can leave a colon in the name, so the brackets removed above are put
  // back.
  if (name.find(':') != std::string::npos) {
    url += "[" + name + "]:" + port;
  } else {
    url += name + ":" + port;
  }
  url += rest;
  return url;
}

}  // namespace dravik::mq
