/*
 * Pins what the legacy configuration format turns into, first as the tokens Scanner gives and then
 * as the entries Parser builds. A parser case passes its text to parse, which wraps it in a
 * stream, and reads the entries back through textOf, listOf and hashOf. An entry holds text, a
 * list or a hash; the readers give a marker value for an absent key or another kind, so a wrong
 * result shows as a plain mismatch.
 */
#include <sstream>

#include "config/legacy_parser.h"
#include "config_fixture.h"

namespace dravik::config {
namespace {

configMap parse(const std::string& text) {
  std::istringstream in(text);
  return Parser(in).Parse();
}

std::string textOf(const configMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "<missing>";
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : "<not text>";
}

LegacyList listOf(const configMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {"<missing>"};
  const auto* list = std::get_if<LegacyList>(&it->second);
  return list ? *list : LegacyList{"<not list>"};
}

LegacyHash hashOf(const configMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {{"<missing>", ""}};
  const auto* hash = std::get_if<LegacyHash>(&it->second);
  return hash ? *hash : LegacyHash{{"<not hash>", ""}};
}

TEST(LegacyScannerTest, TokensOfEachCharacter) {
  // A run of blanks is one WS token, but \r and \n are a NEWLINE each. The byte 0xFF can't occur
  // in UTF-8 and reads as U+FFFD, while the valid pair C2 B5 stays one token.
  std::istringstream in("a  \t=[]{},:\"#;\r\n\xFF\xC2\xB5");
  Scanner scanner(in);
  const std::pair<Token, std::string> want[] = {
      {Token::ILLEGAL, "a"},  {Token::WS, "  \t"},   {Token::EQ, "="},        {Token::OB, "["},
      {Token::CB, "]"},       {Token::OCB, "{"},     {Token::CCB, "}"},       {Token::COMMA, ","},
      {Token::COLON, ":"},    {Token::QUOTE, "\""},  {Token::COMMENT, "#"},   {Token::COMMENT, ";"},
      {Token::NEWLINE, "\r"}, {Token::NEWLINE, "\n"}, {Token::ILLEGAL, "\xEF\xBF\xBD"},
      {Token::ILLEGAL, "\xC2\xB5"}, {Token::EOF_, ""}, {Token::EOF_, ""},
  };
  for (const auto& w : want) EXPECT_EQ(scanner.Scan(), w);
}

TEST(LegacyScannerTest, CharactersAcrossBufferLoadsAndNul) {
  // A two-byte character straddling the 4096-byte buffer boundary still reads as one.
  std::string text(4095, 'x');
  // With 4095 bytes before it, C2 is the last byte of the first 4096 and B5 the first byte after
  // them.
  text += "\xC2\xB5";
  std::istringstream in(text);
  Scanner scanner(in);
  for (int i = 0; i < 4095; ++i) ASSERT_EQ(scanner.Scan().second, "x");
  EXPECT_EQ(scanner.Scan(), (std::pair<Token, std::string>{Token::ILLEGAL, "\xC2\xB5"}));
  EXPECT_EQ(scanner.Scan().first, Token::EOF_);

  // The length 19 (6 + 7 + 6) is given because the constructor would otherwise stop at the NUL.
  // The NUL ends the input for the parser: b is kept, c is never reached.
  auto m = parse(std::string("a = 1\nb = 2\0\nc = 3\n", 19));
  EXPECT_EQ(textOf(m, "a"), "1");
  EXPECT_EQ(textOf(m, "b"), "2");
  EXPECT_EQ(m.count("c"), 0u);
}

TEST(LegacyParserTest, PlainValues) {
  // Blanks vanish from a key but only the leading ones from a value, so Domain keeps its two
  // trailing spaces. After the first '=' every special character is plain text.
  auto m = parse(
      "Web::ForceSSL = false\n"
      "Web::ForceSSL2=false\n"
      "  Web :: Domain   =   a  b  \n"
      "quoted = \"x\"\n"
      "odd = a = b : c , ] } ;\n"
      "empty =\n"
      "later = 1\n"
      "later = 2\n");
  EXPECT_EQ(textOf(m, "Web::ForceSSL"), "false");
  EXPECT_EQ(textOf(m, "Web::ForceSSL2"), "false");
  EXPECT_EQ(textOf(m, "Web::Domain"), "a  b  ");
  EXPECT_EQ(textOf(m, "quoted"), "\"x\"");
  EXPECT_EQ(textOf(m, "odd"), "a = b : c , ] } ;");
  EXPECT_EQ(textOf(m, "empty"), "");
  EXPECT_EQ(textOf(m, "later"), "2");
}

TEST(LegacyParserTest, Comments) {
  // '#' and ';' open a comment only where a key could start; after '=' they belong to the value.
  auto m = parse(
      "# a comment = 1\n"
      "   ; another = 2\n"
      "a = b # c\n"
      "#last");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(textOf(m, "a"), "b # c");
}

TEST(LegacyParserTest, Arrays) {
  // Only blanks split items, so commas and quotes stay in them. A second bracket pair on the line
  // adds to the same list, and text outside the brackets is dropped.
  auto m = parse(
      "three = [a b c]\n"
      "comma = [a, b]\n"
      "empty = []\n"
      "blanks = [   x   y   ]\n"
      "two = [a] [b c] tail\n"
      "quotes = [\"q r\"]\n");
  EXPECT_EQ(listOf(m, "three"), (LegacyList{"a", "b", "c"}));
  EXPECT_EQ(listOf(m, "comma"), (LegacyList{"a,", "b"}));
  EXPECT_EQ(listOf(m, "empty"), LegacyList{});
  EXPECT_EQ(listOf(m, "blanks"), (LegacyList{"x", "y"}));
  EXPECT_EQ(listOf(m, "two"), (LegacyList{"a", "b", "c"}));
  EXPECT_EQ(listOf(m, "quotes"), (LegacyList{"\"q", "r\""}));
}

TEST(LegacyParserTest, ArraysAcrossLinesAndOpenAtTheEnd) {
  // A newline inside brackets doesn't split items: "a\nb" is one.
  auto m = parse("multi = [a\nb c]\nafter = 1\n");
  EXPECT_EQ(listOf(m, "multi"), (LegacyList{"a\nb", "c"}));
  EXPECT_EQ(textOf(m, "after"), "1");

  auto open = parse("first = 1\nopen = [a b");
  EXPECT_EQ(textOf(open, "first"), "1");
  EXPECT_EQ(listOf(open, "open"), (LegacyList{"a", "b"}));
}

TEST(LegacyParserTest, Hashes) {
  auto m = parse(
      "h = {Key1: value1, Key2: value2}\n"
      "colon = {a: b, c: d:e}\n"
      "quotes = {\"x y\": \"b c\"}\n"
      "empty = {}\n"
      "dup = {a: 1, a: 2}\n"
      "tail = {a: 1} trailing text\n");
  EXPECT_EQ(hashOf(m, "h"), (LegacyHash{{"Key1", "value1"}, {"Key2", "value2"}}));
  EXPECT_EQ(hashOf(m, "colon"), (LegacyHash{{"a", "b"}, {"c", "d:e"}}));
  EXPECT_EQ(hashOf(m, "quotes"), (LegacyHash{{"xy", "bc"}}));
  EXPECT_EQ(hashOf(m, "empty"), LegacyHash{});
  EXPECT_EQ(hashOf(m, "dup"), (LegacyHash{{"a", "2"}}));
  EXPECT_EQ(hashOf(m, "tail"), (LegacyHash{{"a", "1"}}));
}

TEST(LegacyParserTest, UnfinishedHashEndsAtTheLineEnd) {
  // A pair is stored once a comma or closing brace follows it. So "x: 1," survives the line end
  // and "y: 2" doesn't, while key still gets an entry with an empty hash.
  auto m = parse("key = {a: b\nnext = 1\nkept = {x: 1, y: 2\n");
  EXPECT_EQ(hashOf(m, "key"), LegacyHash{});
  EXPECT_EQ(textOf(m, "next"), "1");
  EXPECT_EQ(hashOf(m, "kept"), (LegacyHash{{"x", "1"}}));
}

TEST(LegacyParserTest, CRLFLinesGiveTheSameEntries) {
  std::string lf = "a = 1\nb = [x y]\nc = {k: v}\n# c\n";
  std::string crlf = "a = 1\r\nb = [x y]\r\nc = {k: v}\r\n# c\r\n";
  auto m1 = parse(lf);
  auto m2 = parse(crlf);
  EXPECT_EQ(m1, m2);
}

TEST(LegacyParserTest, LinesWithoutEquals) {
  // The line's text runs into the next entry's key; at the end of input it is kept with an
  // empty value. Neither is a key a mapping looks up.
  auto m = parse("no equals here\nreal = 1\ndangling");
  // Blanks are dropped from the joined key but the newline stays.
  EXPECT_EQ(textOf(m, "noequalshere\nreal"), "1");
  EXPECT_EQ(textOf(m, "dangling"), "");
  EXPECT_EQ(m.count("real"), 0u);
}

TEST(LegacyParserTest, InvalidUTF8ReadsAsReplacement) {
  // The literal is split because "\xFFb" would be read as one hex escape.
  auto m = parse("key = a\xFF" "b\n");
  EXPECT_EQ(textOf(m, "key"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace dravik::config
