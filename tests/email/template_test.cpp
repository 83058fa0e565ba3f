// File templates: the placeholder language in both forms, includes and the second pass, and the
// files a template name can reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "config/keys_checks_email.h"
#include "config/store.h"
#include "email/email.h"

namespace dravik::email {
namespace {

// Each test works in a directory of its own, named after the process id and the test, so suites
// running side by side do not share files. SetUp writes all the settings it relies on again,
// because config::Set reaches beyond one fixture object.
class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dravik-mail-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "templates" / "includes");
    config::Set(config::keys::EmailTemplatePath, (dir_ / "templates").string());
    config::Set(config::keys::EmailCorpHQAddress1, "1 Main St");
    // The second address line and the state are left empty to show that empty parts bring no stray
    // separator: the city line comes out as "Town, 12345".
    config::Set(config::keys::EmailCorpHQAddress2, "");
    config::Set(config::keys::EmailCorpHQCity, "Town");
    config::Set(config::keys::EmailCorpHQState, "");
    config::Set(config::keys::EmailCorpHQZipcode, "12345");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(dir_ / "templates" / relative, std::ios::binary) << text;
  }
  // The data must be valid JSON, since the result of the read is dereferenced unchecked. A failed
  // expansion is reported here and yields an empty string, so the caller's comparison still runs.
  std::string expand(const std::string& text, const std::string& data, bool html = false) {
    const json::Value d = *json::Read(data);
    auto out = Expand(text, {.Data = d, .HTML = html, .IncludeDir = (dir_ / "templates" / "includes").string(),
                             .Extension = html ? ".html" : ".txt"});
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or("");
  }

  std::filesystem::path dir_;
};

TEST_F(TemplateTest, PlaceholdersTakeTheData) {
  struct Case {
    std::string text, data, text_form, html_form;
  } cases[] = {
      {"Hi [% user.name %],", R"({"user":{"name":"Ann"}})", "Hi Ann,", "Hi Ann,"},
      {"[%count%]", R"({"count":3})", "3\n", "3\n"},
      {"[% user.name %]", R"({"user":"Ann"})", "Ann", "Ann"},
      {"[% user.name %]", R"({"user":{}})", "null\n", "null\n"},
      {"[% v %]", R"({"v":"a<b & 'c' \"d\""})", "a<b & 'c' \"d\"", "a&lt;b &amp; &#39;c&#39; &#34;d&#34;"},
      {"[% v %]", R"({"v":["<"]})", "[\"<\"]\n", "[\"\\u003c\"]\n"},
      {"[% missing %] stays", R"({})", "[% missing %] stays", "[% missing %] stays"},
      {"a [% v no end", R"({"v":1})", "a [% v no end", "a [% v no end"},
      {"ends [%", R"({})", "ends [%", "ends [%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand(c.text, c.data), c.text_form) << c.text;
    EXPECT_EQ(expand(c.text, c.data, true), c.html_form) << c.text;
  }
}

TEST_F(TemplateTest, IncludesAndTheSecondPass) {
  Write("includes/footer.txt", "-- [% name %] <% gone %>");
  // The include is read for the key the data lacks; then a second pass expands what the include
  // and the data values brought, and drops the keys still missing, the first pass's included.
  EXPECT_EQ(expand("[% who %] [% footer %] [% other %]", R"({"name":"Ann","who":"[% name %]"})"),
            "Ann -- Ann  ");
  // Without an include in use, a missing key stays as it is.
  EXPECT_EQ(expand("[% who %] [% other %]", R"({"name":"Ann","who":"[% name %]"})"), "[% name %] [% other %]");
}

TEST_F(TemplateTest, FilesOfATemplate) {
  config::Set(config::keys::EmailSMTPMailhost, "");
  Write("welcome.txt", "Hello [% name %], <% year %>[% subject %] [% citystatezip %]|[% address %]");
  Message m;
  m.Template = "welcome";
  m.Subject = "S";
  m.Data = json::Value{{"name", "Ann"}};
  auto svc = NewService(nullptr);
  ASSERT_TRUE(svc->FromTemplate(&m));
  const std::string year = std::to_string(1900 + [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year;
  }());
  // The year is followed by a newline because it is a number and so is written as JSON text.
  EXPECT_EQ(m.Parts["text/plain"], "Hello Ann, " + year + "\nS Town, 12345|1 Main St");
  EXPECT_FALSE(m.Parts.contains("text/html"));

  // The last name is built with its length, 8, because the literal alone would end at the zero
  // byte.
  for (const std::string& name : std::vector<std::string>{"nothing", "../templates/../../etc/passwd", "/etc/passwd", std::string("we\0lcome", 8)}) {
    Message other;
    other.Template = name;
    auto missing = svc->FromTemplate(&other);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().Msg, "email template not found: " + name);
  }
  EXPECT_EQ(TemplatePath("/d", "a/../b.txt"), "/d/b.txt");
  // The path resolves to /d2/x.txt, which begins with the characters "/d" but is not inside that
  // directory.
  EXPECT_EQ(TemplatePath("/d", "../d2/x.txt"), std::nullopt);
  EXPECT_EQ(TemplatePath("/d", "/etc/passwd"), "/d/etc/passwd");
}

}  // namespace
}  // namespace dravik::email
