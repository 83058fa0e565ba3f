// The secrets of a stored definition: the one-pass read must give what the XML parser gives, for
// the definitions this server writes and for anything else a row may hold.
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "check/detail/definition_secrets.h"

namespace dravik::check::detail {
namespace {

struct Want {
  bool xml;
  std::string key;
  std::string secret;
};

void ExpectSecrets(std::string_view text, const std::optional<DefinitionSecrets>& got, const Want& want) {
  ASSERT_EQ(got.has_value(), want.xml) << text;
  if (!got) return;
  EXPECT_EQ(got->SecretKey, want.key) << text;
  EXPECT_EQ(got->Secret, want.secret) << text;
}

TEST(DefinitionSecrets, ReadsWhatTheParserReads) {
  const std::vector<std::pair<std::string, Want>> cases = {
      {R"(<check xmlns:reverse="tavo://module/reverse"><attributes><name>n</name></attributes>)"
       R"(<config><reverse:secret_key>k1</reverse:secret_key><secret>s1</secret></config></check>)",
       {true, "k1", "s1"}},
      {"<check><config/></check>", {true, "", ""}},
      {"  <c>\n<config a='1' b = \"x>y\"><secret_key>  </secret_key></config>\n</c> ", {true, "  ", ""}},
      // The first element of a name with a text wins; an empty one does not count.
      {"<c><config><secret_key/><secret_key>second</secret_key><secret_key>third</secret_key></config></c>",
       {true, "second", ""}},
      // The first text directly inside the element, around nested elements.
      {"<c><config><secret_key><x>deep</x>after<y/>later</secret_key></config></c>", {true, "after", ""}},
      {"<c><config><secret>one<b/>two</secret></config></c>", {true, "", "one"}},
      // Only the root's first config child, at that depth.
      {"<c><other><config><secret>no</secret></config></other><config/><config><secret>no</secret></config></c>",
       {true, "", ""}},
      {"<c><a:b:config><secret>no</secret></a:b:config><x:config><y:secret>yes</y:secret></x:config></c>",
       {true, "", "yes"}},
      // What only the parser reads: entities, sections, comments, a declaration, line ends.
      {"<c><config><secret>a&amp;b</secret></config></c>", {true, "", "a&b"}},
      {"<c><config><secret><![CDATA[<raw>]]></secret></config></c>", {true, "", "<raw>"}},
      {"<!-- note --><c><config><secret_key>k<!-- x -->2</secret_key></config></c>", {true, "k", ""}},
      {R"(<?xml version="1.0" encoding="latin1"?><c><config><secret>s</secret></config></c>)", {true, "", "s"}},
      {"<c><config><secret>a\r\nb</secret></config></c>", {true, "", "a\nb"}},
      // No XML.
      {"", {false, "", ""}},
      {"not xml", {false, "", ""}},
      {"<c><config><secret>s</secret></config>", {false, "", ""}},
      {"<c><config><secret>s</secrets></config></c>", {false, "", ""}},
      {"<c attr=\"open></c>", {false, "", ""}},
  };
  for (const auto& [text, want] : cases) {
    ExpectSecrets(text, ReadDefinitionSecrets(text), want);
    ExpectSecrets(text, ParseDefinitionSecrets(text), want);
  }
}

// Documents built from the pieces a definition has, then bent at random places, so the one-pass
// read meets well-formed and broken texts alike.
TEST(DefinitionSecrets, AgreesWithTheParserOnVariedTexts) {
  std::mt19937 rng(20261215);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> names = {"config", "secret_key", "secret", "reverse:secret_key", "x:config",
                                          "attributes", "name", "a.b-c", "_u"};
  const std::vector<std::string> texts = {"", "k", " ", "\n\t", "a b", "x>y", "&amp;", "&#65;", "\xc3\xa9",
                                          "<![CDATA[c]]>", "<!--c-->", "\r\n"};
  const std::vector<std::string> noise = {"<", ">", "/", "=", "\"", "'", " ", "&", "\r", "!", "?", ":", "a", "</x>",
                                          "<y/>", std::string(1, '\0'), "\xef\xbb\xbf"};
  std::function<std::string(int)> element = [&](int depth) {
    const std::string& name = names[pick(names.size())];
    std::string out = "<" + name;
    for (std::size_t a = pick(3); a > 0; --a) {
      out += pick(2) ? " at" + std::to_string(a) + "=\"v<>\"" : " at" + std::to_string(a) + " = 'w'";
    }
    if (pick(5) == 0) return out + "/>";
    out += ">";
    for (std::size_t n = pick(depth < 4 ? 4 : 1); n > 0; --n) {
      out += pick(2) ? texts[pick(texts.size())] : element(depth + 1);
    }
    return out + "</" + name + ">";
  };
  int agreed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = (pick(8) == 0 ? "<?xml version=\"1.0\"?>" : "") + std::string(pick(3), ' ') + "<check>" +
                       element(1) + element(1) + "</check>" + std::string(pick(2), '\n');
    for (std::size_t m = pick(4) == 0 ? 1 + pick(2) : 0; m > 0; --m) {
      const std::size_t at = pick(text.size() + 1);
      if (pick(2) != 0 && at < text.size()) text.erase(at, 1);
      else text.insert(at, noise[pick(noise.size())]);
    }
    auto quick = ReadDefinitionSecrets(text);
    auto parsed = ParseDefinitionSecrets(text);
    ASSERT_EQ(quick.has_value(), parsed.has_value()) << text;
    if (!quick) continue;
    ASSERT_EQ(quick->SecretKey, parsed->SecretKey) << text;
    ASSERT_EQ(quick->Secret, parsed->Secret) << text;
    ++agreed;
  }
  EXPECT_GT(agreed, 2000) << "most texts are documents";
}

}  // namespace
}  // namespace dravik::check::detail
