// The older configuration file format that installations keep: "key = value" lines with
// "::"-separated keys, whose values are plain texts, blank-separated arrays in square brackets or
// hashes in braces. Parsing never fails: every input gives a table.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.h"

namespace dravik::config {

// A hash keeps its keys sorted, the order in which it is written as JSON.
using LegacyHash = std::map<std::string, std::string>;
using LegacyList = std::vector<std::string>;
using LegacyValue = std::variant<std::string, LegacyList, LegacyHash>;
// The parse result of one file, and the merged table of all files; keys keep their case.
using configMap = std::unordered_map<std::string, LegacyValue>;

enum class Token {
  ILLEGAL = 0,  // any other character
  EOF_ = 1,     // end of input, a read error or a NUL character
  NEWLINE = 2,
  KEY = 3,    // numbered, never produced
  VALUE = 4,  // numbered, never produced
  WS = 5,
  EQ = 6,
  OB = 7,
  CB = 8,
  OCB = 9,
  CCB = 10,
  COMMENT = 11,
  COMMA = 12,
  QUOTE = 13,
  COLON = 14,
};

// Reads the input one UTF-8 character at a time through a 4096-byte buffer; a byte that is not
// valid UTF-8 reads as U+FFFD.
class Scanner {
 public:
  explicit Scanner(std::istream& in) : in_(in) {}
  std::pair<Token, std::string> Scan();

 private:
  // The next character as UTF-8 text; empty at the end of input.
  std::string read();
  void unread(std::string character);
  bool fill();

  std::istream& in_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::string pushedBack_;
};

class Parser {
 public:
  explicit Parser(std::istream& in) : scanner_(in) {}
  configMap Parse();

 private:
  std::pair<Token, std::string> scan();
  void unscan() { pushedBack_ = true; }
  std::pair<Token, std::string> scanIgnoreWhitespace();

  void readArray(LegacyList& list, bool& ended);
  void readHash(LegacyHash& hash);

  Scanner scanner_;
  Token lastToken_ = Token::ILLEGAL;
  std::string lastText_;
  bool pushedBack_ = false;
};

// Opens and parses one file; the only error is that of opening it.
errors::Result<configMap> ParseFile(const std::string& fileName);

}  // namespace dravik::config
