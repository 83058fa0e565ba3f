// The real PostgreSQL (a fresh database per test, schema applied) and memcached for the store and
// stage suites, with a few accounts, users and tokens. Token texts are drawn per test, so cache
// entries of one test never meet another.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cache/cache.h"
#include "config/keys_auth.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "logger/log.h"
#include "toolkit/uuid.h"
#include "sqldb/sql_conn.h"
#include "support/services.h"

namespace dravik::auth::testing {

// Brings up a database, an SQL connection and a cache client, fills the database with rows that
// cover the token states, and takes the database down again. It is no gtest fixture itself: a
// suite calls Start before using the members and Stop afterwards. The process-wide configuration
// ties the steps together, because the connection and the cache client are created without an
// address and depend on the settings written just before. A fatal assertion leaves only Start, so
// the caller has to check for a failure before it goes on.
class PGFixture {
 public:
  void Start() {
    config::ResetStore();
    // Answers nothing for each name, so variables of the machine running the tests cannot reach
    // the settings.
    config::SetEnvironmentLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "stage-jwt-and-cookie-key");
    db = std::make_unique<testsupport::TestDatabase>();
    config::Set(config::keys::DBConn, db->URL());
    config::SetInteger(config::keys::DBMaxConns, 4);
    std::string servers = testsupport::MemcacheServers();
    // The setting takes spaces between servers: "a:1,b:2" becomes "a:1 b:2".
    for (char& c : servers)
      if (c == ',') c = ' ';
    config::Set(config::keys::CacheServers, servers);
    sql = sqldb::NewSQLConn("test", logger::NullLog(), nullptr);
    auto st = sql->Connect();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    cache = cache::NewClient(nullptr);
    ASSERT_TRUE(cache) << "servers: " << servers << " setting: " << config::CacheServers().size();
    // Runs last, so no rows are written when the connection or the cache has failed.
    Seed();
  }
  void Stop() {
    // Start may have stopped before making the connection, hence the test. Closing comes before
    // the database object goes, so this connection no longer uses it.
    if (sql) (void)sql->Close();
    sql.reset();
    db.reset();
    config::ResetStore();
    config::SetEnvironmentLookup(nullptr);
  }

  // Accounts 10 (active) and 11 (suspended); users 44 (active, confirmed, role 2 in account 10,
  // extended bits 1), 45 (inactive), 46 (not confirmed); tokens of each.
  void Seed() {
    // The texts must be drawn before the SQL below is put together, since it copies them in. A
    // token left out of this list would be inserted empty.
    for (auto* t : {&personal, &retired, &inactiveUser, &unconfirmed, &suspended, &accountToken, &noRole})
      *t = toolkit::NewUUID();
    // Accounts and users come before the rows that name them. Row 5 is an active token of an
    // active user, so only its account is suspended; row 6 is an account token under inactive user
    // 45; row 7 has no role. Row 3 leaves is_account_token NULL where others say false.
    db->Exec(
        "INSERT INTO accounts (account_id, status) VALUES (10, 'active'), (11, 'suspended');"
        "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on, extended_permissions)"
        " VALUES (44, 'jo@example.test', 'Jo', 'Doe', 'hash44', true, now(), 1),"
        " (45, 'ina@example.test', 'In', 'A', 'hash45', false, now(), NULL),"
        " (46, 'unc@example.test', 'Un', 'C', 'hash46', true, NULL, NULL);"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (44, 10, 2), (45, 10, 2), (46, 10, 2);"
        "INSERT INTO api_auth_tokens (auth_token_id, auth_token, account_id, role_id, status, user_id, salt,"
        " is_account_token) VALUES"
        " (1, '" + personal + "', 10, 2, 'active', 44, 'salt44', false),"
        " (2, '" + retired + "', 10, 2, 'retired', 44, NULL, false),"
        " (3, '" + inactiveUser + "', 10, 2, 'active', 45, NULL, NULL),"
        " (4, '" + unconfirmed + "', 10, 2, 'active', 46, NULL, false),"
        " (5, '" + suspended + "', 11, 2, 'active', 44, NULL, false),"
        " (6, '" + accountToken + "', 10, 1, 'active', 45, NULL, true),"
        " (7, '" + noRole + "', 10, NULL, 'active', 44, NULL, false);"
        "INSERT INTO api_applications (auth_token_id, app_name) VALUES (1, 'known');"
        "INSERT INTO user_external_logins (user_id, remote_id, provider_type, access_token, refresh_token) VALUES"
        " (44, 'jo@example.test', 'oauth2', 'acc44', 'ref44'), (44, 'jo-saml', 'saml', NULL, NULL);");
  }

  std::unique_ptr<testsupport::TestDatabase> db;
  std::shared_ptr<sqldb::SQLConn> sql;
  std::shared_ptr<cache::Client> cache;
  std::string personal, retired, inactiveUser, unconfirmed, suspended, accountToken, noRole;
};

}  // namespace dravik::auth::testing
