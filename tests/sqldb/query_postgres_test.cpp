// Statements the builder produces run on a real PostgreSQL: the SQL text is valid and the
// parameters bind in their text forms.
#include <libpq-fe.h>

#include <memory>

#include <gtest/gtest.h>

#include "sqldb/query.h"
#include "support/services.h"

namespace dravik::sqldb {
namespace {

const std::vector<Field> kFields = {
    {.Name = "check_id", .Table = "sample_checks", .CID = "/check/", .Alias = "_cid", .Type = FieldInt},
    {.Name = "name", .Table = "sample_checks", .Alias = "_name", .Type = FieldString, .Primary = true},
    {.Name = "period", .Table = "sample_checks", .Alias = "_period", .Type = FieldFloat},
    {.Name = "enabled", .Expression = "(sample_checks.status = 'active')", .Alias = "_active", .Type = FieldBool},
    {.Name = "created", .Table = "sample_checks", .Alias = "_created", .Type = FieldTime},
    {.Name = "created", .Table = "sample_checks", .Alias = "_created_after", .Type = FieldTime, .Op = ">"},
    {.Name = "tags", .Table = "sample_checks", .Alias = "_tags", .Type = FieldArray},
    {.Name = "note", .Table = "sample_checks", .Alias = "_note", .Type = FieldString},
};

class BuiltStatements : public testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<testsupport::TestDatabase>();
    db_->Exec(
        "CREATE TABLE sample_checks (check_id bigint, account_id bigint, name text, period float8, status text, "
        "created timestamptz, tags text[], note text);"
        "INSERT INTO sample_checks VALUES "
        "(1, 7, 'web01', 60, 'active', to_timestamp(1000), ARRAY['env:prod','role:web'], NULL),"
        "(2, 7, 'web02', 30, 'disabled', to_timestamp(2000), ARRAY['env:dev'], 'x'),"
        "(3, 7, 'db_1', 60, 'active', to_timestamp(3000), ARRAY[]::text[], NULL),"
        "(4, 8, 'web03', 60, 'active', to_timestamp(4000), ARRAY['env:prod'], NULL);");
    conn_.reset(PQconnectdb(db_->URL().c_str()));
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
  }

  // Builds the list statement and gives the check ids it selects, in order.
  std::vector<std::string> run(const QueryRequest& req, bool withAccount = true) {
    Query q;
    q.Base = withAccount ? "SELECT sample_checks.check_id FROM sample_checks WHERE account_id = $1"
                         : "SELECT sample_checks.check_id FROM sample_checks";
    if (withAccount) {
      q.Params = {std::int64_t{7}};
      q.Count = 1;
    }
    q.Fields = kFields;
    q.Req = req;
    auto status = q.Parse();
    EXPECT_TRUE(status.has_value()) << status.error().Text();
    if (!status) return {};
    std::vector<std::optional<std::string>> texts;
    for (const auto& param : q.Params) texts.push_back(ParamText(param));
    std::vector<const char*> values;
    for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> res(
        PQexecParams(conn_.get(), q.SQL.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                     nullptr, 0),
        &PQclear);
    EXPECT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << q.SQL << ": " << PQerrorMessage(conn_.get());
    std::vector<std::string> ids;
    for (int i = 0; i < PQntuples(res.get()); ++i) ids.emplace_back(PQgetvalue(res.get(), i, 0));
    return ids;
  }

  QueryRequest req(std::string search, std::string ver = "v3", std::map<std::string, std::string> filters = {}) {
    QueryRequest r;
    r.Search = std::move(search);
    r.Ver = std::move(ver);
    r.Filters = std::move(filters);
    r.Order = "_cid";
    return r;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_{nullptr, &PQfinish};
};

using Ids = std::vector<std::string>;

TEST_F(BuiltStatements, SearchesRunAndSelectTheRightRows) {
  EXPECT_EQ(run(req("web*", "")), (Ids{"1", "2"}));
  EXPECT_EQ(run(req("db_1", "")), (Ids{"3"}));
  EXPECT_EQ(run(req("db?1", "")), (Ids{"3"}));
  EXPECT_EQ(run(req("web_1", "")), (Ids{}));
  EXPECT_EQ(run(req("web (_period:60)", "")), (Ids{}));  // "web" is an exact name
  EXPECT_EQ(run(req("web* (_period:60, _period:30)", "")), (Ids{"1", "2"}));
  EXPECT_EQ(run(req("or(_cid:/check/1,not(_period:60))")), (Ids{"1", "2"}));
  EXPECT_EQ(run(req("and(_cid:?)")), (Ids{"1", "2", "3"}));
  EXPECT_EQ(run(req("and(_name:/^web0[12]$/)")), (Ids{"1", "2"}));
  EXPECT_EQ(run(req("and(_cid:/^[23]$/)")), (Ids{"2", "3"}));
  EXPECT_EQ(run(req("and(env:prod)")), (Ids{"1"}));
  EXPECT_EQ(run(req("and(role:w*)")), (Ids{"1"}));
  EXPECT_EQ(run(req("and(_tags:/^env:/)")), (Ids{"1", "2"}));
  EXPECT_EQ(run(req("and(_active:true)")), (Ids{"1", "3"}));
  EXPECT_EQ(run(req("and(_active:*)")), (Ids{"1", "2", "3"}));
  EXPECT_EQ(run(req("and(_note:null)")), (Ids{"1", "3"}));
  // A fixed ">" bound counts its own second.
  EXPECT_EQ(run(req("and(_created_after:1000)")), (Ids{"1", "2", "3"}));
  EXPECT_EQ(run(req("and(_created_after:1001)")), (Ids{"2", "3"}));
}

TEST_F(BuiltStatements, FiltersRunAndSelectTheRightRows) {
  EXPECT_EQ(run(req("", "", {{"f__note", "null"}, {"f__period_ge", "60"}}), false), (Ids{"1", "3", "4"}));
  EXPECT_EQ(run(req("", "", {{"f__note", "null"}, {"f__name_wildcard", "web*"}}), false), (Ids{"1", "4"}));
  EXPECT_EQ(run(req("", "", {{"f__tags_has", "env:prod"}})), (Ids{"1"}));
  EXPECT_EQ(run(req("", "", {{"f__created_lt", "2500"}})), (Ids{"1", "2"}));
  EXPECT_EQ(run(req("and(_active:0)", "v3", {{"f__cid", "/check/2"}})), (Ids{"2"}));
  QueryRequest paged = req("", "");
  paged.Size = 1;
  paged.From = 1;
  paged.Dir = "desc";
  EXPECT_EQ(run(paged), (Ids{"2"}));
}

}  // namespace
}  // namespace dravik::sqldb
