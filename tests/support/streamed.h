// The text a record's own JSON writer gives, for comparing it with json::Write of its ToJSON.
#pragma once

#include <string>

#include "json/stream.h"

namespace dravik::testsupport {

template <class Record>
std::string Streamed(const Record& record) {
  std::string out;
  json::Stream stream(out);
  record.WriteJSON(stream);
  return out;
}

}  // namespace dravik::testsupport
