#include "sqldb/param.h"

#include <gtest/gtest.h>

namespace dravik::sqldb {
namespace {

TEST(ParamText, PostgresTextForms) {
  EXPECT_EQ(ParamText(Null{}), std::nullopt);
  EXPECT_EQ(ParamText(true), "true");
  EXPECT_EQ(ParamText(false), "false");
  EXPECT_EQ(ParamText(std::int64_t{-42}), "-42");
  EXPECT_EQ(ParamText(2.5), "2.5");
  EXPECT_EQ(ParamText(1e21), "1e+21");
  EXPECT_EQ(ParamText(std::string("a'b")), "a'b");
  EXPECT_EQ(ParamText(Int64Array{1, -2, 3}), "{1,-2,3}");
  EXPECT_EQ(ParamText(Int64Array{}), "{}");
  EXPECT_EQ(ParamText(TextArray{"a", "b,c", "d\"e\\f", ""}), R"({"a","b,c","d\"e\\f",""})");
}

}  // namespace
}  // namespace dravik::sqldb
