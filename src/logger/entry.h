// One log entry: what a write produced, as a writer task turns it into a text line and, for the
// main log, into the JSON that is published.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "errors/errors.h"
#include "logger/logger.h"

namespace dravik::logger {

struct Entry {
  Entry();
  ~Entry();
  Entry(const Entry&);
  Entry(Entry&&) noexcept;
  Entry& operator=(const Entry&);
  Entry& operator=(Entry&&) noexcept;

  bool Publish = false;       // never written
  unsigned Type = 0;          // never written
  unsigned Level = 0;         // "level", left out when 0
  std::string Time;           // "time", left out when empty
  std::string Service;        // "service", left out when empty
  std::string Message;        // "message", left out when empty
  std::variant<std::monostate, errors::Error, PlainError> Error;  // "error", left out when absent
  logger::Data Data;          // "data", left out when empty

  // The text line, without a line end: "<time> [<LEVEL>] <service>: <message>", then the error's
  // text and the data fields' JSON, each after a blank.
  std::string String() const;
  // The JSON document of the entry; an error of another kind than the record is an empty object.
  json::Value ToJSON() const;
  // The JSON text without HTML escaping, as it is published.
  errors::Result<std::string> JSON() const;
};

// Builds an entry stamped with the current time. An error record is copied; when the entry
// carries one and its level is error or warning, the record's status decides between the two
// (500 and above: error).
Entry NewEntry(unsigned level, unsigned type, std::string service, std::string message, ErrorArg err,
               const Data* data, bool publish);

// The level's name as a line shows it: five characters.
std::string_view LevelName(unsigned level);

// UTC, "2006-01-02T15:04:05.000000".
std::string FormatEntryTime(std::chrono::system_clock::time_point t);

}  // namespace dravik::logger
