#include "sqldb/query_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::sqldb {
namespace {

TEST(ParseQueryRequest, ReadsEveryParameter) {
  auto req = ParseQueryRequest(
      "DIR=DESC&ver=V3&from=+40&size=%205%20&search=a&search=b&order=name&order=_cid&extra=x&extra=y"
      "&F_Name=Web&f_name=other&f_tags_has=env%3Aprod&page=3");
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  EXPECT_EQ(req->Dir, "desc");
  EXPECT_EQ(req->Ver, "v3");
  EXPECT_EQ(req->From, 40);
  EXPECT_EQ(req->Size, 5);
  EXPECT_EQ(req->Search, "ab");
  EXPECT_EQ(req->Order, "name,_cid");
  EXPECT_EQ(req->Extra, "x,y");
  // "F_Name" sorts before "f_name": the first one met keeps its value.
  EXPECT_EQ(req->Filters, (std::map<std::string, std::string>{{"f_name", "Web"}, {"f_tags_has", "env:prod"}}));
  EXPECT_EQ(json::Write(req->ToJSON()),
            R"({"filters":{"f_name":"Web","f_tags_has":"env:prod"},"search":"ab","extra":"x,y",)"
            R"("order":"name,_cid","dir":"desc","ver":"v3","from":40,"size":5})");
}

TEST(ParseQueryRequest, EmptyValues) {
  struct Case {
    std::string query;
    std::int64_t size;
    std::string ver;
  };
  const Case cases[] = {{"size=", 0, ""}, {"size=%20%20", 0, ""}, {"size=0", 0, ""},
                        {"size=5000", 5000, ""}, {"ver=", 0, ""}, {"ver=v2", 0, "v2"}};
  for (const auto& c : cases) {
    auto req = ParseQueryRequest(c.query);
    ASSERT_TRUE(req.has_value()) << c.query << ": " << req.error().Text();
    EXPECT_EQ(req->Size, c.size) << c.query;
    EXPECT_EQ(req->Ver, c.ver) << c.query;
  }
  EXPECT_EQ(json::Write(ParseQueryRequest("").value().ToJSON()), "{}");
}

TEST(ParseQueryRequest, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"dir=up", "invalid query direction value up"},
      {"ver=V4", "invalid query version value V4"},
      {"from=-1", "invalid query from value -1"},
      {"from=1e3", "invalid query from value 1e3"},
      {"size=-1", "invalid query size value -1"},
      {"size=ten", "invalid query size value ten"},
      {"size=99999999999999999999", "invalid query size value 99999999999999999999"},
      {"a=1;b=2", "unable to parse query a=1;b=2"},
      {"search=%zz", "unable to parse query search=%zz"},
  };
  for (const auto& [query, message] : cases) {
    auto req = ParseQueryRequest(query);
    ASSERT_FALSE(req.has_value()) << query;
    EXPECT_EQ(req.error().CodeName, "InvalidValue");
    EXPECT_EQ(req.error().Status, 400);
    EXPECT_EQ(req.error().Msg, message);
  }
}

}  // namespace
}  // namespace dravik::sqldb
