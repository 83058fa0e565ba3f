// Settings of the two AMQP connections (the broker queue and the alert queue) and of the brisq
// publisher. The passwords are secrets: never log them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::config {

namespace keys {
inline constexpr std::string_view MQHost = "qorvanta/service/api/mq/host";
inline constexpr std::string_view MQUser = "qorvanta/service/api/mq/user";
inline constexpr std::string_view MQPass = "qorvanta/service/api/mq/password";
inline constexpr std::string_view MQExchange = "qorvanta/service/api/mq/exchange";
inline constexpr std::string_view MQExchangeType = "qorvanta/service/api/mq/exchange_type";
inline constexpr std::string_view MQQueue = "qorvanta/service/api/mq/queue";
inline constexpr std::string_view MQBindingKey = "qorvanta/service/api/mq/binding_key";
inline constexpr std::string_view MQTimeout = "qorvanta/service/api/mq/timeout";
inline constexpr std::string_view MQMaxWorkers = "qorvanta/service/api/mq/max_workers";
inline constexpr std::string_view MQReconnectDelay = "qorvanta/service/api/mq/reconnect_delay";
inline constexpr std::string_view MQAlertHost = "qorvanta/service/api/mq/alert/host";
inline constexpr std::string_view MQAlertUser = "qorvanta/service/api/mq/alert/user";
inline constexpr std::string_view MQAlertPass = "qorvanta/service/api/mq/alert/password";
inline constexpr std::string_view MQAlertExchange = "qorvanta/service/api/mq/alert/exchange";
inline constexpr std::string_view MQAlertExchangeType = "qorvanta/service/api/mq/alert/exchange_type";
inline constexpr std::string_view MQAlertQueue = "qorvanta/service/api/mq/alert/queue";
inline constexpr std::string_view MQAlertBindingKey = "qorvanta/service/api/mq/alert/binding_key";
inline constexpr std::string_view MQAlertTimeout = "qorvanta/service/api/mq/alert/timeout";
inline constexpr std::string_view MQAlertMaxWorkers = "qorvanta/service/api/mq/alert/max_workers";
inline constexpr std::string_view MQAlertReconnectDelay = "qorvanta/service/api/mq/alert/reconnect_delay";
inline constexpr std::string_view BRISQHost = "qorvanta/service/api/brisq/host";
inline constexpr std::string_view BRISQPort = "qorvanta/service/api/brisq/port";
inline constexpr std::string_view BRISQSender = "qorvanta/service/api/brisq/sender";
inline constexpr std::string_view BRISQPass = "qorvanta/service/api/brisq/password";
inline constexpr std::string_view BRISQExchange = "qorvanta/service/api/brisq/exchange";
inline constexpr std::string_view BRISQProgram = "qorvanta/service/api/brisq/program";
inline constexpr std::string_view BRISQLoginTimeout = "qorvanta/service/api/brisq/login_timeout";
}  // namespace keys

// Broker queue.
std::string MQHost();
std::string MQUser();
std::string MQPass();
std::string MQExchange();
std::string MQExchangeType();
std::string MQQueue();
std::string MQBindingKey();
std::chrono::nanoseconds MQTimeout();
std::uint64_t MQMaxWorkers();
std::chrono::nanoseconds MQReconnectDelay();

// Alert queue.
std::string MQAlertHost();
std::string MQAlertUser();
std::string MQAlertPass();
std::string MQAlertExchange();
std::string MQAlertExchangeType();
std::string MQAlertQueue();
std::string MQAlertBindingKey();
std::chrono::nanoseconds MQAlertTimeout();
std::uint64_t MQAlertMaxWorkers();
std::chrono::nanoseconds MQAlertReconnectDelay();

// brisq publisher; an empty host means no publisher.
std::string BRISQHost();
std::uint16_t BRISQPort();  // the low 16 bits of the setting
std::string BRISQSender();
std::string BRISQPass();
std::string BRISQExchange();
std::string BRISQProgram();
// How long the queue server may take to answer a login before the link is given up and made anew.
std::chrono::nanoseconds BRISQLoginTimeout();

}  // namespace dravik::config
