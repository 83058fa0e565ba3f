/*
 * Builds log entries and renders them as a text line or as JSON. NewEntry stamps the time and
 * settles the level, and String and ToJSON then read the finished fields. JSON encodes the
 * document ToJSON makes, while String encodes just the data fields, with the same options. String
 * and JSON catch encoding exceptions; ToJSON leaves them to its caller.
 */
#include "logger/entry.h"

#include <ctime>
#include <exception>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::logger {
namespace {

json::WriteOptions noEscape() {
  json::WriteOptions options;
  options.escapeHTML = false;
  return options;
}

void appendData(std::string& out, const Data& data) {
  json::Value object = json::Value::object();
  for (const auto& [key, value] : data) object[key] = value;
  json::AppendValue(out, object, noEscape());
}

// A line of the log is one line: line breaks inside a text are written as the two characters
// "\r" and "\n", so no text can start a line of its own.
void appendOneLine(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
}

}  // namespace

// Defaulted here and not in the header, so the code that copies and destroys the members is
// compiled where the JSON library is included.
Entry::Entry() = default;
Entry::~Entry() = default;
Entry::Entry(const Entry&) = default;
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(const Entry&) = default;
Entry& Entry::operator=(Entry&&) noexcept = default;

// Short names are padded with a blank so the text after the level lines up; a number outside the
// known levels gives "UNKNO".
std::string_view LevelName(unsigned level) {
  switch (level) {
    case LvlNone: return "NONE ";
    case LvlFatal: return "FATAL";
    case LvlError: return "ERROR";
    case LvlWarn: return "WARN ";
    case LvlInfo: return "INFO ";
    case LvlDebug: return "DEBUG";
    default: return "UNKNO";
  }
}

std::string FormatEntryTime(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::int64_t fraction = micros % 1000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. One
  // microsecond before the epoch gives seconds 0 and fraction -1, which become -1 and 999999:
  // 1969-12-31T23:59:59.999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

Entry NewEntry(unsigned level, unsigned type, std::string service, std::string message, ErrorArg err,
               const Data* data, bool publish) {
  Entry e;
  e.Time = FormatEntryTime(std::chrono::system_clock::now());
  e.Level = level;
  e.Type = type;
  e.Service = std::move(service);
  e.Message = std::move(message);
  e.Publish = publish;
  if (data != nullptr) e.Data = *data;
  if (const errors::Error* record = err.Record()) {
    e.Error = record->Copy();
    // Status 404 turns an error into a warning and 503 turns a warning into an error; other levels
    // stay as asked. Log::Emit filters before this, on the level it was given.
    if (level == LvlError || level == LvlWarn) e.Level = record->Status >= 500 ? LvlError : LvlWarn;
  } else if (const PlainError* plain = err.Plain()) {
    e.Error = *plain;
  }
  return e;
}

std::string Entry::String() const {
  std::string line = fmt::format("{} [{}] ", Time, LevelName(Level));
  appendOneLine(line, Service);
  line += ": ";
  appendOneLine(line, Message);
  if (const auto* record = std::get_if<errors::Error>(&Error)) {
    line += ' ';
    line += record->Text();
  } else if (const auto* plain = std::get_if<PlainError>(&Error)) {
    line += ' ';
    appendOneLine(line, plain->text);
  }
  if (!Data.empty()) {
    // Encoded into a string of its own: if the encoder throws midway, the line gets the LOG ERROR
    // note and no half-written JSON.
    std::string data;
    try {
      appendData(data, Data);
      line += ' ';
      line += data;
    } catch (const std::exception& ex) {
      line += " LOG ERROR ";
      line += ex.what();
    }
  }
  return line;
}

json::Value Entry::ToJSON() const {
  json::Value v = json::Value::object();
  if (Level != 0) v["level"] = Level;
  if (!Time.empty()) v["time"] = Time;
  if (!Service.empty()) v["service"] = Service;
  if (!Message.empty()) v["message"] = Message;
  if (const auto* record = std::get_if<errors::Error>(&Error)) {
    // The record's text is read back as JSON so the error nests as a value instead of a quoted
    // string.
    auto parsed = json::Read(record->Text());
    v["error"] = parsed ? std::move(*parsed) : json::Value::object();
  } else if (std::holds_alternative<PlainError>(Error)) {
    v["error"] = json::Value::object();
  }
  if (!Data.empty()) {
    json::Value data = json::Value::object();
    for (const auto& [key, value] : Data) data[key] = value;
    v["data"] = std::move(data);
  }
  return v;
}

errors::Result<std::string> Entry::JSON() const {
  try {
    return json::Write(ToJSON(), noEscape());
  } catch (const std::exception& ex) {
    return std::unexpected(errors::Wrap(ex, errors::ErrLog, "unable to encode log entry"));
  }
}

}  // namespace dravik::logger
