/*
 * Pins down how error values are built, wrapped, compared and written as JSON, and how an ended
 * request context turns into one. The tests share no state: each builds its errors through New,
 * Wrap, Validation or Context and reads the fields or the text back. The expected texts are exact,
 * so a change in member order or escaping shows up here. Some expected procedure names are made
 * from the names of functions in this code, so renaming those functions means changing the strings
 * as well.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "request/context.h"

namespace dravik::errors {
namespace {

// The table is compared by index, so a new code has to be entered here at the same position. The
// sizes are asserted first, which keeps the loop within both lists.
TEST(ErrorCodes, TableHoldsEveryCodeWithItsStatus) {
  const std::vector<std::pair<std::string_view, std::int64_t>> want{
      {"InvalidValue", 400}, {"InvalidRequest", 400}, {"InvalidHeader", 400}, {"InvalidParameter", 400},
      {"Unauthorized", 401}, {"Forbidden", 403},      {"NotFound", 404},      {"Server", 500},
      {"Context", 500},      {"ContextCanceled", 499}, {"ContextTimeout", 500}, {"ContextTerminated", 500},
      {"Log", 500},          {"Stats", 500},          {"Trace", 500},         {"Proxy", 502},
      {"Buffer", 500},       {"Cache", 500},          {"Client", 500},        {"Email", 500},
      {"Vantrel", 500},      {"VantrelRateLimit", 429}, {"Configuration", 500}, {"Database", 500},
      {"Parser", 400},       {"BRISQ", 500},          {"MQ", 500},            {"Maintenance", 503},
      {"Unavailable", 503},  {"Development", 501}};
  ASSERT_EQ(AllCodes().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(AllCodes()[i].Name, want[i].first);
    EXPECT_EQ(AllCodes()[i].Status, want[i].second);
  }
  EXPECT_EQ(ErrNotImplemented.Name, "Development");
  EXPECT_EQ(StatusCanceled, 499);
}

// Statuses from 200 to 511 are kept; 199 and 512 are the nearest values that turn into 500.
TEST(ErrorNew, StatusOutsideRangeBecomes500) {
  struct Case {
    std::int64_t in, want;
  } cases[] = {{600, 500}, {199, 500}, {-1, 500}, {499, 499}, {511, 511}, {200, 200}, {512, 500}};
  for (auto c : cases) {
    EXPECT_EQ(New(Code{"X", c.in}, "m").Status, c.want) << c.in;
  }
}

TEST(ErrorNew, StampsProcedureHostAndTime) {
  Error e = New(ErrNotFound, "no such thing");
  // The TEST macro makes a class from the suite and test names, with the body in TestBody. The
  // recorded name keeps only the innermost named namespace, so neither dravik nor the unnamed one
  // appears.
  EXPECT_EQ(e.Proc, "errors.ErrorNew_StampsProcedureHostAndTime_Test.TestBody");
  EXPECT_EQ(e.Svr, HostName());
  // Two seconds of slack allow for the clock ticking over between the two readings.
  EXPECT_NEAR(static_cast<double>(e.Time),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              2);
}

TEST(ErrorJSON, GoldenTexts) {
  Error empty;
  EXPECT_EQ(empty.Text(), "{}");

  Error e;
  e.CodeName = "NotFound";
  e.Status = 404;
  e.Msg = "a <b> & \"c\"\u2028";
  e.Proc = "account.AccountDB.GetAccountByID";
  e.Svr = "host1";
  e.Time = 1700000000;
  EXPECT_EQ(e.Text(),
            R"({"code":"NotFound","status":404,"message":"a \u003cb\u003e \u0026 \"c\"\u2028",)"
            R"("procedure":"account.AccountDB.GetAccountByID","server":"host1","time":1700000000})");

  // The byte 0xFF cannot occur in UTF-8, so it is written as the replacement character and the
  // text around it survives.
  Error bad;
  bad.Msg = std::string("x\xff y");
  EXPECT_EQ(bad.Text(), R"({"message":"x\ufffd y"})");
}

TEST(ErrorWrap, InnerCodeStatusAndTimeWin) {
  Error inner = New(ErrNotFound, "no row");
  // A time of 42 cannot come from the clock, so finding it in the outer error proves that it was
  // taken from the inner one.
  inner.Time = 42;
  Error outer = Wrap(inner, ErrDatabase, "unable to get account");
  EXPECT_EQ(outer.CodeName, "NotFound");
  EXPECT_EQ(outer.Status, 404);
  EXPECT_EQ(outer.Msg, "unable to get account");
  EXPECT_EQ(outer.Time, 42);
  ASSERT_NE(outer.Unwrap(), nullptr);
  EXPECT_EQ(outer.Unwrap()->Msg, "no row");
  EXPECT_NE(outer.Text().find(R"("error":{"code":"NotFound","status":404,"message":"no row")"), std::string::npos);

  Error twice = Wrap(outer, ErrServer, "outer");
  EXPECT_EQ(twice.CodeName, "NotFound");
  EXPECT_EQ(twice.Time, 42);
}

// An exception has no code to pass on, so here the code given to Wrap stands.
TEST(ErrorWrap, ForeignErrorBecomesMessageOnlyInner) {
  Error e = Wrap(std::runtime_error("boom"), ErrDatabase, "query failed");
  EXPECT_EQ(e.CodeName, "Database");
  EXPECT_EQ(e.Status, 500);
  ASSERT_NE(e.Unwrap(), nullptr);
  EXPECT_EQ(e.Unwrap()->Text(), R"({"message":"boom"})");
  ASSERT_NE(e.Unwrap()->UnwrapForeign(), nullptr);
  EXPECT_EQ(e.Unwrap()->UnwrapForeign()->text, "boom");

  // With an empty optional there is nothing to wrap, and the result carries the given code and no
  // inner error.
  Error none = Wrap(std::optional<Error>{}, ErrServer, "plain");
  EXPECT_EQ(none.Err, nullptr);
  EXPECT_EQ(none.CodeName, "Server");
}

// This is a named function because the recorded procedure is the caller of Validation, and the
// test checks for that name.
Error makeValidation() { return Validation("check", "period", 0); }

TEST(ErrorValidation, MessageCodeAndCaller) {
  Error e = makeValidation();
  EXPECT_EQ(e.Msg, "invalid check period: 0");
  EXPECT_EQ(e.CodeName, "InvalidValue");
  EXPECT_EQ(e.Status, 400);
  EXPECT_EQ(e.Proc, "errors.makeValidation");
}

TEST(ErrorHasTest, SearchesTheJSONText) {
  Error e = Wrap(New(ErrForbidden, "nope"), ErrServer, "outer");
  EXPECT_TRUE(ErrorHas(&e, "Forbidden"));
  // "nope" stands only in the inner message, so this finds it through the nested JSON.
  EXPECT_TRUE(ErrorHas(&e, "nope"));
  EXPECT_FALSE(ErrorHas(&e, "elsewhere"));
  EXPECT_FALSE(ErrorHas(static_cast<const Error*>(nullptr), "x"));
}

TEST(ErrorCopyEqual, CopyIsEqualAndSharesInner) {
  Error e = Wrap(New(ErrNotFound, "in"), ErrDatabase, "out");
  e.Errors.push_back(std::make_shared<const Error>(New(ErrCache, "one")));
  Error c = e.Copy();
  EXPECT_TRUE(e.Equal(&c));
  // This compares pointers: the inner error is shared, not cloned.
  EXPECT_EQ(c.Err, e.Err);
  EXPECT_FALSE(e.Equal(nullptr));
  c.Msg = "other";
  EXPECT_FALSE(e.Equal(&c));
  Error d = e.Copy();
  // The copy has its own list, so the addition makes two entries against one in the original.
  d.Errors.push_back(std::make_shared<const Error>(New(ErrCache, "two")));
  EXPECT_FALSE(e.Equal(&d));
}

TEST(ErrorContext, EndsMapToCodes) {
  request::Context live;
  EXPECT_FALSE(Context(live).has_value());

  auto [canceled, cancel] = live.WithCancel();
  cancel();
  auto e = Context(canceled);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->CodeName, "ContextCanceled");
  EXPECT_EQ(e->Status, 499);
  EXPECT_EQ(e->Msg, "context canceled");
  EXPECT_EQ(e->Unwrap()->Msg, "context canceled");

  // The sleep outlasts the one-millisecond limit, so the context has surely expired when it is
  // looked at.
  auto [expired, cancel2] = live.WithTimeout(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  e = Context(expired);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->CodeName, "ContextTimeout");
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Msg, "context timeout exceeded");
  EXPECT_EQ(e->Unwrap()->Msg, "context deadline exceeded");
}

}  // namespace
}  // namespace dravik::errors
