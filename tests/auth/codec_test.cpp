// The API-token cache record in both writers' forms, the readers' test of a record, UUID texts,
// base64 and the check UUID of time-series paths.
#include <gtest/gtest.h>

#include "auth/db/token_record.h"
#include "auth/db/uuid_text.h"
#include "auth/sign/sign.h"
#include "server/routes/auth_handler.h"

namespace dravik::auth::db {
namespace {

// The token that the record tests start from; each test changes its own copy. Encoding turns it
// into JSON text in one of two forms, decoding gives back a record with an optional error, and
// ValidTokenRecord then decides whether readers may use it. The app names are listed out of order,
// and one holds characters that JSON output escapes, so the encoder's sorting and escaping both
// show. Later tests cover the UUID, base64 and path helpers on their own.
AuthToken sampleToken() {
  AuthToken t;
  t.AuthTokenID = 7;
  t.AuthToken = "0f6e1a9c-3b2d-4c5e-8f70-112233445566";
  t.AccountID = 12;
  t.IsAccountToken = RawJSON::Bool(false);
  t.RoleID = 3;
  t.Role = Role{3, std::nullopt, 6, std::nullopt};
  t.Status = "active";
  t.UserID = 44;
  t.Apps = {{"zeta<&>", "allow"}, {"alpha", "allow"}};
  t.Version = AuthTokenVersion;
  return t;
}

TEST(TokenRecord, AuthStoreFormWritesNullSaltAndEmptyRoleName) {
  EXPECT_EQ(EncodeTokenRecord(sampleToken(), AuthStoreForm),
            "{\"auth_token_id\":7,\"auth_token\":\"0f6e1a9c-3b2d-4c5e-8f70-112233445566\",\"account_id\":12,"
            "\"is_account_token\":false,\"role_id\":3,\"role\":{\"role_id\":3,\"role_name\":\"\","
            "\"permission_bitmask\":6},\"token_status\":\"active\",\"user_id\":44,\"salt\":null,"
            "\"apps\":{\"alpha\":\"allow\",\"zeta\\u003c\\u0026\\u003e\":\"allow\"},\"_VERSION\":4}\n");
}

// Empty apps, an empty status and version 0 are left out along with the salt and role name. The
// role's account id is set here to show where it goes when present.
TEST(TokenRecord, AccountStoreFormLeavesAbsentSaltAndRoleNameOut) {
  AuthToken t = sampleToken();
  t.Apps.clear();
  t.Status.clear();
  t.Version = 0;
  t.Role->AccountID = 12;
  EXPECT_EQ(EncodeTokenRecord(t, AccountStoreForm),
            "{\"auth_token_id\":7,\"auth_token\":\"0f6e1a9c-3b2d-4c5e-8f70-112233445566\",\"account_id\":12,"
            "\"is_account_token\":false,\"role_id\":3,\"role\":{\"role_id\":3,\"permission_bitmask\":6,"
            "\"account_id\":12},\"user_id\":44}\n");
}

// Salt and role name are filled in because the two forms differ on absent ones: one writes null
// and an empty name, the other writes nothing.
TEST(TokenRecord, EitherFormReadsBack) {
  AuthToken t = sampleToken();
  t.Salt = "pepper";
  t.Role->RoleName = "admin";
  for (auto form : {AuthStoreForm, AccountStoreForm}) {
    auto decoded = DecodeTokenRecord(EncodeTokenRecord(t, form));
    EXPECT_FALSE(decoded.Error) << *decoded.Error;
    EXPECT_EQ(decoded.Record, t);
  }
}

// A bad member doesn't stop the decoding: user_id "x" leaves UserID at 0 while the token id 9 is
// kept, and the unknown member is passed over. The record is then invalid for lack of a user, so a
// caller can refuse it by either sign.
TEST(TokenRecord, DecodeKeepsWhatReadsAndReportsTheFirstBadMember) {
  auto decoded = DecodeTokenRecord(
      R"({"auth_token_id":9,"user_id":"x","role_id":1,"unknown":[1],"role":{"role_id":1,"permission_bitmask":4},"_VERSION":4})");
  ASSERT_TRUE(decoded.Error);
  EXPECT_NE(decoded.Error->find("user_id"), std::string::npos);
  EXPECT_EQ(decoded.Record.AuthTokenID, 9);
  EXPECT_EQ(decoded.Record.UserID, 0);
  EXPECT_FALSE(ValidTokenRecord(decoded.Record));
  EXPECT_TRUE(DecodeTokenRecord("not json").Error);
}

// Decoding the same bytes twice is answered from the thread's last decodings: a record written
// again (revoked, another role, an older version, damaged) must still decode as its new bytes say.
TEST(TokenRecord, ARecordWrittenAgainDecodesAsItsNewBytes) {
  // Each change keeps the text's length.
  AuthToken revoked = sampleToken();
  // "closed" has six letters like "active", just as the changed role bits and version stay one
  // digit. A kept decoding matched by length alone would answer with the wrong record.
  revoked.Status = "closed";
  AuthToken reader = sampleToken();
  reader.Role->Permissions = 2;
  AuthToken older = sampleToken();
  older.Version = 3;
  const std::string texts[] = {EncodeTokenRecord(sampleToken()), EncodeTokenRecord(revoked),
                               EncodeTokenRecord(reader),        EncodeTokenRecord(older),
                               R"({"auth_token_id":7,"user_id":"x"})",
                               "not json"};
  // Twice round, with more texts than a thread keeps, so that every text is met kept and let go.
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      auto first = DecodeTokenRecord(text);
      // The second call in a row is the one that a kept decoding can answer; error and record must
      // both match the first.
      auto again = DecodeTokenRecord(text);
      EXPECT_EQ(again.Record, first.Record);
      EXPECT_EQ(again.Error, first.Error);
      // What a copy of the bytes gives, so nothing is told apart by where the text lies.
      auto copy = DecodeTokenRecord(std::string(text));
      EXPECT_EQ(copy.Record, first.Record);
    }
  }
  // The loop only compares decodings with each other and would pass if all were wrong alike. These
  // checks hold them to fixed values, and out of order, so the last text decoded is not the one
  // asked for.
  EXPECT_EQ(DecodeTokenRecord(texts[1]).Record.Status, "closed");
  EXPECT_EQ(DecodeTokenRecord(texts[2]).Record.Role->Permissions, 2);
  EXPECT_EQ(DecodeTokenRecord(texts[0]).Record.Status, "active");
  EXPECT_EQ(DecodeTokenRecord(texts[0]).Record.Role->Permissions, 6);
  // Version 3 still decodes; it is the validity test that turns an older record away.
  EXPECT_FALSE(ValidTokenRecord(DecodeTokenRecord(texts[3]).Record));
  EXPECT_TRUE(DecodeTokenRecord(texts[5]).Error);
}

// Decoding fills in what it can, so completeness has to be tested separately. Each case breaks one
// thing in an otherwise good token. Role bits of 0 are valid because they are present, while
// absent bits are not.
TEST(TokenRecord, ReadersTakeOnlyCompleteCurrentRecords) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(AuthToken&);
    bool valid;
  };
  const Case cases[] = {
      {"complete", [](AuthToken&) {}, true},
      {"version 3", [](AuthToken& t) { t.Version = 3; }, false},
      {"no role", [](AuthToken& t) { t.Role.reset(); }, false},
      {"role without bits", [](AuthToken& t) { t.Role->Permissions.reset(); }, false},
      {"no role id", [](AuthToken& t) { t.RoleID.reset(); }, false},
      {"no token id", [](AuthToken& t) { t.AuthTokenID = 0; }, false},
      {"no user", [](AuthToken& t) { t.UserID = 0; }, false},
      {"role bits 0", [](AuthToken& t) { t.Role->Permissions = 0; }, true},
  };
  for (const auto& c : cases) {
    AuthToken t = sampleToken();
    c.change(t);
    EXPECT_EQ(ValidTokenRecord(t), c.valid) << c.name;
  }
}

TEST(TokenRecord, AccountTokenFlagInEveryKind) {
  // The flag is kept as raw JSON and read by kind. Numbers are true unless zero, so 0.5 is true.
  // Strings are false for spellings such as "F", "FALSE" and "0", yet the empty string is true.
  // Null, arrays and an absent flag are false.
  const std::pair<std::optional<RawJSON>, bool> cases[] = {
      {std::nullopt, false},       {RawJSON{"true"}, true},    {RawJSON{"false"}, false}, {RawJSON{"1"}, true},
      {RawJSON{"0"}, false},       {RawJSON{"0.5"}, true},     {RawJSON{"\"F\""}, false}, {RawJSON{"\"t\""}, true},
      {RawJSON{"\"FALSE\""}, false}, {RawJSON{"\"0\""}, false}, {RawJSON{"\"\""}, true},   {RawJSON{"null"}, false},
      {RawJSON{"[1]"}, false},
  };
  for (const auto& [flag, want] : cases) EXPECT_EQ(IsAccountToken(flag), want) << (flag ? flag->Text : "absent");
}

// Upper case, braces, the urn:uuid: prefix in either case and 32 digits without hyphens all come
// back as the same lower-case, hyphenated text, so equal UUIDs can be compared as strings.
TEST(UUIDText, AcceptsTheUsualFormsAndGivesTheCanonicalOne) {
  const std::string canonical = "0f6e1a9c-3b2d-4c5e-8f70-112233445566";
  for (std::string text : {"0f6e1a9c-3b2d-4c5e-8f70-112233445566", "0F6E1A9C-3B2D-4C5E-8F70-112233445566",
                           "{0f6e1a9c-3b2d-4c5e-8f70-112233445566}", "urn:uuid:0f6e1a9c-3b2d-4c5e-8f70-112233445566",
                           "URN:UUID:0f6e1a9c-3b2d-4c5e-8f70-112233445566", "0f6e1a9c3b2d4c5e8f70112233445566"}) {
    auto parsed = ParseUUID(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, canonical);
  }
  // Refused in turn: nothing, no UUID at all, one digit short, underscores for hyphens, a letter
  // that is no hex digit, and a leading space, which is not trimmed.
  for (std::string text : {"", "not-a-uuid", "0f6e1a9c-3b2d-4c5e-8f70-11223344556", "0f6e1a9c_3b2d_4c5e_8f70_112233445566",
                           "0f6e1a9c-3b2d-4c5e-8f70-11223344556g", " 0f6e1a9c-3b2d-4c5e-8f70-112233445566"})
    EXPECT_FALSE(ParseUUID(text)) << text;
}

TEST(Sign, Base64BothWays) {
  // Two bytes are 16 bits, which take three base64 characters and one "=" to fill the group of
  // four. The flag chooses whether that padding is written.
  EXPECT_EQ(sign::Base64Std("ab", true), "YWI=");
  EXPECT_EQ(sign::Base64Std("ab", false), "YWI");
  // Line breaks inside the text are skipped. Padding is required, however, and may stand only at
  // the end, as the next two refusals show.
  EXPECT_EQ(sign::Base64StdDecode("YW\r\nI="), "ab");
  EXPECT_FALSE(sign::Base64StdDecode("YWI"));
  EXPECT_FALSE(sign::Base64StdDecode("Y=WI"));
  EXPECT_FALSE(sign::Base64StdDecode("YW*="));
  EXPECT_FALSE(sign::HMACSHA256("", "message")) << "an empty key signs nothing";
  EXPECT_TRUE(sign::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(sign::ConstantTimeEqual("abc", "abd"));
  // A shared prefix is not enough; texts of different length are unequal.
  EXPECT_FALSE(sign::ConstantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace dravik::auth::db

namespace dravik::server {
namespace {

// Where the UUID stands depends on the word after /lumbra/: directly behind raw and rollup, three
// segments further on for histogram, two for read. The brace form comes back in canonical shape.
// Too few segments, a segment that is no UUID and an unknown word each give a refusal with status
// 400.
TEST(PathUUID, TimeSeriesReadPaths) {
  const std::string id = "0f6e1a9c-3b2d-4c5e-8f70-112233445566";
  struct Case {
    std::string path;
    std::string want;  // empty: an error of that message
    std::string error;
  };
  const Case cases[] = {
      {"/lumbra/raw/" + id + "/metric", id, ""},
      {"/lumbra/raw/" + id, id, ""},
      {"/lumbra/rollup/" + id + "/m", id, ""},
      {"/lumbra/histogram/a/b/c/" + id + "/m", id, ""},
      {"/lumbra/read/a/b/" + id + "/m", id, ""},
      {"/lumbra/raw/{" + id + "}", id, ""},
      {"/lumbra/raw/", "", "no UUID found in path"},
      {"/lumbra/histogram/a/b", "", "no check UUID found in path"},
      {"/lumbra/read/a", "", "no check UUID found in path"},
      {"/lumbra/raw/not-a-uuid/m", "", "invalid UUID found in path"},
      {"/lumbra/fetch", "", "no UUID found in path"},
  };
  for (const auto& c : cases) {
    auto got = getPathUUID(c.path);
    // An empty want selects the error branch, so a case holds either an id or a message.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Msg, c.error) << c.path;
      EXPECT_EQ(got.error().Status, 400);
    } else {
      ASSERT_TRUE(got) << c.path << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace dravik::server
