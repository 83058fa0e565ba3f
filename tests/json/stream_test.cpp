// The run-at-a-time quoting against the byte-at-a-time form it replaced, and the stream writer
// against Write of the same document: both must give the same bytes.
#include "json/stream.h"
#include "json/plain_run.h"

#include <random>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dravik::json {
namespace {

// The quoting as it was written first, one byte at a time.
size_t referenceSequenceLength(std::string_view text, size_t i) {
  // Returns the length of the well-formed UTF-8 sequence at i, or 0 if there is none. The caller
  // must keep i below text.size(), as the first byte is read unchecked. The cast matters where
  // char is signed: 0xc3 would be negative there and pass as ASCII.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = text.size() - i;
  auto cont = [&](size_t k) { return k < text.size() && (byte(k) & 0xc0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only begin an overlong form of an ASCII
  // character.
  if (c >= 0xc2 && c <= 0xdf) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    // After 0xe0 a second byte below 0xa0 would spell a code point under 0x800, which has a
    // shorter form.
    if (c == 0xe0 && byte(i + 1) < 0xa0) return 0;
    // After 0xed a second byte from 0xa0 up would give a surrogate, U+D800 to U+DFFF.
    if (c == 0xed && byte(i + 1) >= 0xa0) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // These two checks keep four-byte forms between U+10000 and U+10FFFF: 0xf0 0x8f would be
    // overlong, and 0xf4 0x90 lies past the last code point.
    if (c == 0xf0 && byte(i + 1) < 0x90) return 0;
    if (c == 0xf4 && byte(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::string referenceQuote(std::string_view text, bool escapeHTML) {
  constexpr char hex[] = "0123456789abcdef";
  auto escape = [&](std::string& out, unsigned code) {
    out += "\\u";
    // Four shifts, 12, 8, 4 and 0, always give four digits, so 0x1f becomes 001f.
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xf];
  };
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = referenceSequenceLength(text, i);
    // Only one byte is skipped for each replacement, so a cut-off 0xf0 0x9f at the end gives two
    // of them. Without this branch n would be 0 and the loop would never move on.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 ends in 0xa8 and U+2029 in 0xa9; the mask drops the lowest bit so that both match,
    // while 0xa7 does not. Testing n first keeps the reads at i + 1 and i + 2 inside the text.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      escape(out, static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

TEST(JSONQuote, SameBytesAsTheByteAtATimeForm) {
  // Pieces that meet every branch, joined at random, and random bytes.
  const std::string pieces[] = {"plain", " ", "\"", "\\", "\n", "\r", "\t", "\x01", "\x1f", "<", ">", "&", "é", "€",
                                "😀", "\u2028", "\u2029", "\xe2\x80\xa7", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xe0\x80\x80", "\x80", "\xff", "\xf0\x9f", ""};
  // The fixed seed repeats the same sequence of numbers on each run, so a failing text can be met
  // again.
  std::mt19937 random(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) {
      // A loose byte may complete or break the sequence next to it, which the whole pieces alone
      // would seldom do.
      if (random() % 4 == 0) text += static_cast<char>(random() % 256);
      else text += pieces[random() % std::size(pieces)];
    }
    for (bool html : {true, false}) {
      // Starting with a filled string also shows that AppendQuoted keeps what is already there.
      std::string appended = "x";
      AppendQuoted(appended, text, html);
      ASSERT_EQ(appended, "x" + referenceQuote(text, html)) << testing::PrintToString(text);
    }
  }
}

// Plain runs are skipped sixteen or eight bytes at a time: every byte value at every place of the
// first blocks, and long plain runs between the pieces above.
TEST(JSONQuote, PlainRunsEndAtTheFirstByteToEscape) {
  auto special = [](unsigned char c, bool html) {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'));
  };
  for (bool html : {true, false}) {
    // Forty bytes hold two blocks of sixteen and one of eight; the lengths below that leave tails
    // of every size.
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int value = 0; value < 256; ++value) {
          std::string text(length, '~');
          text[at] = static_cast<char>(value);
          // The tilde is plain, so only the byte placed at this position can end the run. For
          // length 20 and position 17, a quote gives 17 and a letter gives 20, while < gives 17
          // with HTML escaping and 20 without.
          ASSERT_EQ(PlainPrefixLength(text, html), special(static_cast<unsigned char>(value), html) ? at : length)
              << "length " << length << " at " << at << " byte " << value << " html " << html;
        }
      }
      ASSERT_EQ(PlainPrefixLength(std::string(length, ' '), html), length);
    }
  }
  const std::string pieces[] = {"\"", "\\", "\n", "\x1f", "<", ">", "&", "é", "\u2028", "\xc3", "\xff", "\x7f"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 6);
    for (int k = 0; k < length; ++k) {
      // The filler repeats one character from 0x20 to 0x7e up to 29 times, so a run may itself
      // consist of quotes, backslashes or angle brackets.
      text += std::string(random() % 30, static_cast<char>(0x20 + random() % 0x5f));
      text += pieces[random() % std::size(pieces)];
    }
    for (bool html : {true, false}) {
      std::string appended;
      AppendQuoted(appended, text, html);
      ASSERT_EQ(appended, referenceQuote(text, html)) << testing::PrintToString(text);
    }
  }
}

TEST(JSONStream, SameBytesAsWriteOfTheDocument) {
  std::string out;
  Stream s(out);
  // No call below passes a comma, so the comparison also shows that Stream places the separators
  // itself, after closed containers and ready-made text too.
  s.BeginArray();
  s.BeginObject()
      .Key("t").Text("<a\"b>")
      .Key("i").Integer(-42)
      .Key("f").Float(0.1 + 0.2)
      .Key("nan").Float(std::nan(""))
      .Key("b").Flag(false)
      .Key("n").Null()
      .Key("o1").Optional(std::optional<std::int32_t>{7})
      .Key("o2").Optional(std::optional<std::string>{})
      .Key("o3").Optional(std::optional<std::vector<std::string>>{{"a", "b"}})
      .Key("list").Texts({})
      .Key("empty").BeginObject().EndObject()
      .Key("doc").Document(Value::parse(R"({"k":[1,{"x":null}],"s":"&"})"))
      .Key("written").Written(R"({"r":[true]})")
      .EndObject();
  s.BeginArray().EndArray().Written("2").Integer(1).Texts({"x"});
  s.EndArray();

  Value doc = Value::array();
  Value o = Value::object();
  o["t"] = "<a\"b>";
  o["i"] = -42;
  o["f"] = 0.1 + 0.2;
  o["nan"] = std::nan("");
  o["b"] = false;
  o["n"] = nullptr;
  o["o1"] = 7;
  o["o2"] = nullptr;
  o["o3"] = Value::array({"a", "b"});
  o["list"] = Value::array();
  o["empty"] = Value::object();
  o["doc"] = Value::parse(R"({"k":[1,{"x":null}],"s":"&"})");
  // The text handed to Written has no blanks, so parsing it and writing the value gives the same
  // bytes.
  o["written"] = Value::parse(R"({"r":[true]})");
  doc.push_back(std::move(o));
  doc.push_back(Value::array());
  doc.push_back(2);
  doc.push_back(1);
  doc.push_back(Value::array({"x"}));
  EXPECT_EQ(out, Write(doc));

  std::string plain;
  Stream(plain, false).Text("<&>");
  WriteOptions options;
  options.escapeHTML = false;
  EXPECT_EQ(plain, Write(Value("<&>"), options));
}

}  // namespace
}  // namespace dravik::json
