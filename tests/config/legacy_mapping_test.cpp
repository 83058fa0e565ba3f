/*
 * Writes old-style configuration files into a temporary directory, loads them with LoadQorvConfig
 * and checks the settings through the accessors. Loading has three stages to follow: files are
 * searched by name across a list of directories, merged key by key, and mapped onto the store as
 * defaults that config files, the environment and Set can override. Tests with several cases reset
 * the store between loads, because values mapped by an earlier load would otherwise remain, and
 * then name the directories again. A value of the wrong shape usually leaves the setting as it
 * was, but the rule differs by key, and these tests pin it down.
 */
#include <libpq-fe.h>

#include "config/config.h"
#include "config/legacy.h"
#include "config_fixture.h"

namespace dravik::config {
namespace {

using namespace std::chrono_literals;
using testing::ConfigTest;

class LegacyTest : public ConfigTest {
 protected:
  void SetUp() override {
    // The base class has to run first: it creates dir_ and points the legacy search at a missing
    // directory, which the next call replaces.
    ConfigTest::SetUp();
    // The order is the search order, so a file in work hides one of the same name in the later
    // directories.
    SetLegacyDirectories({(dir_ / "work").string(), (dir_ / "work/config").string(), (dir_ / "config").string(),
                          (dir_ / "www-etc").string()});
  }

  // Writes one "qorvanta.conf" to the working directory and loads the legacy files.
  void Load(const std::string& content) {
    WriteFile("work/qorvanta.conf", content);
    // A failed ASSERT leaves this helper but not the test that called it, so later expectations
    // still run.
    ASSERT_TRUE(LoadQorvConfig());
  }
};

TEST_F(LegacyTest, FileSearchAndMergeOrder) {
  // This file has the same name as the one in work/config and is found later, so none of it is
  // read.
  WriteFile("www-etc/qorvanta.conf", "MQ::host = from-www\nMQ::user = www-user\n");
  WriteFile("work/config/qorvanta.conf", "MQ::host = from-config\nSMTP::Port = 1\nSMTP::Username = conf-user\n");
  WriteFile("config/local.conf", "SMTP::Port = 3\n");
  WriteFile("www-etc/local.conf", "SMTP::Port = 4\n");
  // Without a host name there is no host file to look for, so its checks are skipped.
  if (!errors::HostName().empty()) {
    WriteFile("www-etc/qorvanta." + errors::HostName() + ".local.conf", "SMTP::Port = 2\nSMTP::Username = host-user\n");
  }
  ASSERT_TRUE(LoadQorvConfig());
  // The directory "config" of the working directory wins over the last place.
  EXPECT_EQ(MQHost(), "from-config");
  // www-user would show up here if files of the same name were merged across directories.
  EXPECT_EQ(MQUser(), "");
  // local.conf (first found in the "config" two levels up) over the host's file over qorvanta.conf.
  EXPECT_EQ(EmailSMTPPort(), "3");
  // The port is 1, 2 and 3 in the files of rising rank, and local.conf wins with 3. It has no user
  // name, so host-user stays from the host file: merging works key by key. The host file wins over
  // qorvanta.conf although it lies in the last directory, so the file name decides rank, not the
  // place.
  if (!errors::HostName().empty()) {
    EXPECT_EQ(EmailSMTPUsername(), "host-user");
  }
  // The list runs from the weakest file to the strongest.
  EXPECT_EQ(legacyFileNames().front(), "qorvanta.conf");
  EXPECT_EQ(legacyFileNames().back(), "local.conf");
}

TEST_F(LegacyTest, NoFilesChangeNothing) {
  // None of the search directories exists at this point, and that counts as success.
  ASSERT_TRUE(LoadQorvConfig());
  EXPECT_EQ(DBConn(), "postgres://zuvavodid@localhost:5432/qorvanta?sslmode=disable&binary_parameters=yes&connect_timeout=1");
  EXPECT_EQ(LogLevel(), "info");
  EXPECT_TRUE(readQorvConfigMap().empty());
}

TEST_F(LegacyTest, LegacyDefaultsSitBelowEveryOtherLayer) {
  // The layers are added from the bottom up: legacy file, config file, environment, Set. After
  // each step the host has to come from the newest layer.
  Load("Qorvanta::Maintenance = 0\nMQ::host = legacy-host\nMQ::user = legacy-user\nSMTP::Port = 25\n");
  EXPECT_EQ(MQHost(), "legacy-host");
  WriteFile("dravik.json", R"({"qorvanta/service/api/mq/host": "file-host", "qorvanta/service/api/mq/user": "file-user"})");
  ASSERT_TRUE(LoadConfigFiles());
  EXPECT_EQ(MQHost(), "file-host");
  env_["QORVANTA_SERVICE_API_MQ_HOST"] = "env-host";
  env_["QORVANTA_MAINTENANCE"] = "1";
  EXPECT_EQ(MQHost(), "env-host");
  EXPECT_EQ(ServiceMaintenance(), "1");
  Set(keys::MQHost, "set-host");
  Set(keys::ServiceMaintenance, "true");
  EXPECT_EQ(MQHost(), "set-host");
  EXPECT_EQ(ServiceMaintenance(), "true");
  // The user was not overridden above the config file, so the layers are resolved for each key
  // alone.
  EXPECT_EQ(MQUser(), "file-user");
  // The port appears in no higher layer, so the legacy value still shows through.
  EXPECT_EQ(EmailSMTPPort(), "25");
}

TEST_F(LegacyTest, ServiceMapping) {
  Load("Qorvanta::Maintenance = 1\nQorvanta::InstallType = inside\nWeb::LoginDomain = login.example.test\n");
  EXPECT_EQ(ServiceMaintenance(), "1");
  EXPECT_EQ(ServiceInstallType(), "inside");
  // The file has no is_dev line, so the true value is derived from the other lines.
  EXPECT_TRUE(ServiceIsDev());

  // The reset removes the values of the previous load, which would otherwise carry over into this
  // case.
  ResetStore();
  SetLegacyDirectories({(dir_ / "work").string()});
  // An explicit is_dev = false holds even with the login domain used in the first case.
  Load("is_dev = false\nWeb::LoginDomain = login.example.test\n");
  EXPECT_FALSE(ServiceIsDev());

  ResetStore();
  SetLegacyDirectories({(dir_ / "work").string()});
  Load("Web::LoginDomain = login.example.com\n");
  EXPECT_FALSE(ServiceIsDev());
}

TEST_F(LegacyTest, TracingMapping) {
  // The empty size does not blank the setting, which reads 100 afterwards.
  Load("Jaeger::port = 7000\nJaeger::host = tracer\nJaeger::size = \n");
  EXPECT_EQ(GetString("qorvanta/service/api/trace/port"), "7000");
  EXPECT_EQ(GetString("qorvanta/service/api/trace/host"), "tracer");
  EXPECT_EQ(GetString("qorvanta/service/api/trace/size"), "100");
  EXPECT_EQ(TraceWorkers(), 8u);
}

TEST_F(LegacyTest, LoggingConf) {
  struct Case {
    const char* content;
    const char* level;
  };
  // A dravik line beats an api line in either order. The name must begin the line and be followed
  // by a space: a tab or a leading blank makes the line count for nothing, and info stays. Extra
  // blanks, capitals and a carriage return are tolerated. A dravik line without a level sets an
  // empty level and does not fall back to info.
  const Case cases[] = {
      {"dravik warn\napi debug\n", "warn"},
      {"api debug\ndravik warn\n", "warn"},
      {"api  DEBUG \n", "debug"},
      {"api\tdebug\n", "info"},
      {" api debug\n", "info"},
      {"other error\n", "info"},
      {"api debug\r\n", "debug"},
      {"dravik \n", ""},
  };
  for (const auto& c : cases) {
    ResetStore();
    SetLegacyDirectories({(dir_ / "work").string(), (dir_ / "www-etc").string()});
    // Each round overwrites the same file, so just the current content is loaded.
    WriteFile("work/logging.conf", c.content);
    ASSERT_TRUE(LoadQorvConfig());
    EXPECT_EQ(LogLevel(), c.level) << c.content;
  }
  auto table = parseLogConfigFile((dir_ / "work/logging.conf").string());
  ASSERT_TRUE(table);
  // Called directly, the parser reports a missing file as an error, while LoadQorvConfig accepts
  // its absence.
  EXPECT_FALSE(parseLogConfigFile((dir_ / "missing").string()));
}

TEST_F(LegacyTest, CacheMapping) {
  // The old format writes a list in brackets with blanks between the items; the colons inside an
  // item do not split it.
  Load("Memcached::Servers = [m1:11211 m2:11211]\nAuth::Token::Expiration = 600\n");
  EXPECT_EQ(CacheServers(), (std::vector<std::string>{"m1:11211", "m2:11211"}));
  EXPECT_EQ(CacheAuthTokenExpiration(), 600);
  // The environment gives the same kind of list without brackets, and it replaces the legacy list
  // instead of adding to it.
  env_["QORVANTA_SERVICE_API_CACHE_SERVERS"] = "a:1 b:2";
  EXPECT_EQ(CacheServers(), (std::vector<std::string>{"a:1", "b:2"}));
}

TEST_F(LegacyTest, DSNConversion) {
  struct Case {
    const char* lines;
    const char* connection;  // nullptr: the built-in default stays
    const char* type;
  };
  const char* kDefault = "postgres://zuvavodid@localhost:5432/qorvanta?sslmode=disable&binary_parameters=yes&connect_timeout=1";
  // The DSN must be a bracketed list, of which the first item counts. That item has three parts
  // divided by colons, and the last part has three name=value pairs divided by semicolons, in any
  // order. Otherwise the default connection stays, as with dbname=d:extra or a fourth pair x=y.
  // Names are case-sensitive, so HOST leaves the host empty. With host=a;host=b the later one wins
  // and the port stays empty. A password without a user is dropped, and an empty password adds no
  // colon.
  const Case cases[] = {
      {"DB::dsn = [dbi:Pg:host=h;port=5432;dbname=d]",
       "postgres://h:5432/d?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
      {"DB::dsn = [dbi:Pg:dbname=acct;host=db1;port=5433]\nDB::user = web",
       "postgres://web@db1:5433/acct?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
      {"DB::dsn = [dbi:Pg:host=h;port=5432;dbname=d]\nDB::user = u\nDB::pass = p",
       "postgres://u:p@h:5432/d?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
      {"DB::dsn = [dbi:Pg:host=h;port=5432;dbname=d]\nDB::user = u\nDB::pass =",
       "postgres://u@h:5432/d?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
      {"DB::dsn = [dbi:Pg:host=h;port=5432;dbname=d]\nDB::pass = p",
       "postgres://h:5432/d?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
      {"DB::dsn = [dbi:mysql:host=h;port=5432;dbname=d]",
       "://h:5432/d?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
      {"DB::dsn = [dbi:Pg:host=h;port=5432]", nullptr, "postgres"},
      {"DB::dsn = [dbi:Pg:host=h;port=5432;dbname=d;x=y]", nullptr, "postgres"},
      {"DB::dsn = [dbi:Pg:host=h;port=5432;dbname=d:extra]", nullptr, "postgres"},
      {"DB::dsn = [dbi:Pg]", nullptr, "postgres"},
      {"DB::dsn = dbi:Pg:host=h;port=5432;dbname=d", nullptr, "postgres"},
      {"DB::dsn = [dbi:Pg:HOST=h;port=5432;dbname=d]",
       "postgres://:5432/d?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
      {"DB::dsn = [dbi:Pg:host=a;host=b;dbname=d second:item]",
       "postgres://b:/d?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
      {"DB::dsn = [dbi:Pg:host=h;port=1;dbname=x=y]",
       "postgres://h:1/?sslmode=disable&binary_parameters=yes&connect_timeout=1", "postgres"},
  };
  for (const auto& c : cases) {
    ResetStore();
    SetLegacyDirectories({(dir_ / "work").string()});
    SetDefault(keys::DBType, "unset");
    Load(std::string(c.lines) + "\n");
    EXPECT_EQ(DBConn(), c.connection ? c.connection : kDefault) << c.lines;
    // The main DSN must not fill in the admin connection.
    EXPECT_EQ(DBAdminConn(), "") << c.lines;
  }
  // The type is set only for the "Pg" driver, even when the item list is not of three.
  ResetStore();
  SetLegacyDirectories({(dir_ / "work").string()});
  // The built-in type is postgres as well, so a marker value is needed to see whether the mapping
  // wrote the type.
  SetDefault(keys::DBType, "unset");
  // Two pairs are too few for a connection URL, yet the driver part is valid and the type is still
  // set.
  Load("DB::dsn = [dbi:Pg:host=h;port=5432]\n");
  EXPECT_EQ(DBType(), "postgres");
  ResetStore();
  SetLegacyDirectories({(dir_ / "work").string()});
  SetDefault(keys::DBType, "unset");
  Load("DB::dsn = [dbi:mysql:host=h;port=5432;dbname=d]\n");
  EXPECT_EQ(DBType(), "unset");
  ResetStore();
  SetLegacyDirectories({(dir_ / "work").string()});
  SetDefault(keys::DBType, "unset");
  // The extra colon makes a fourth part, and the item is given up before the type is written.
  Load("DB::dsn = [dbi:Pg:host=h;port=5432;dbname=d:x]\n");
  EXPECT_EQ(DBType(), "unset");
}

TEST_F(LegacyTest, AdminDSNAlone) {
  // The address comes from the master DSN and the credentials from the admin lines; the main
  // connection keeps its default.
  Load("DB::master::dsn = [dbi:Pg:host=m;port=5432;dbname=d]\nDB::admin::user = admin\nDB::admin::pass = pw\n");
  EXPECT_EQ(DBAdminConn(), "postgres://admin:pw@m:5432/d?sslmode=disable&binary_parameters=yes&connect_timeout=1");
  EXPECT_EQ(DBConn(), "postgres://zuvavodid@localhost:5432/qorvanta?sslmode=disable&binary_parameters=yes&connect_timeout=1");
}

// User names and passwords with URL characters are percent-encoded, libpq reads them back, and
// the password shows in no error or redacted form.
TEST_F(LegacyTest, CredentialsAreEncodedAndNeverShown) {
  // Left as they are, these characters would move the borders of the URL: the @ would end the
  // credentials early, and the slash, ? or # would end the host part.
  const std::string password = "p@ss:w/rd?#%&=";
  Load("DB::dsn = [dbi:Pg:host=h;port=5432;dbname=d]\nDB::user = we b@x\nDB::pass = " + password + "\n");
  std::string url = DBConn();
  EXPECT_EQ(url.find(password), std::string::npos);
  // A blank becomes %20 and not a plus sign, since libpq decodes percent escapes but keeps a plus
  // as it is.
  EXPECT_EQ(url, "postgres://we%20b%40x:p%40ss%3Aw%2Frd%3F%23%25%26%3D@h:5432/d?sslmode=disable&binary_parameters=yes&connect_timeout=1");

  auto ready = LibpqConnectionURL(url);
  // The failure message prints the redacted form, so the password stays out of the test log.
  ASSERT_TRUE(ready) << RedactedConnectionURL(url);
  char* message = nullptr;
  // Parses the URL as a connection would, but without connecting; a null result means that libpq
  // refused it.
  PQconninfoOption* options = PQconninfoParse(ready->c_str(), &message);
  ASSERT_NE(options, nullptr);
  std::map<std::string, std::string> values;
  // The array ends at a null keyword, and options without a value have a null val that must not
  // become a std::string.
  for (auto* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) values[o->keyword] = o->val;
  }
  // Safe at this point because the values were copied into the map.
  PQconninfoFree(options);
  EXPECT_EQ(values["user"], "we b@x");
  EXPECT_EQ(values["password"], password);
  EXPECT_EQ(values["host"], "h");
  EXPECT_EQ(values["dbname"], "d");
  EXPECT_EQ(values.count("binary_parameters"), 0u);

  std::string redacted = RedactedConnectionURL(url);
  // Searches for the encoded spelling, since that is how the password stands in the URL.
  EXPECT_EQ(redacted.find("p%40ss"), std::string::npos);
  EXPECT_NE(redacted.find("xxxxx"), std::string::npos);

  // A URL that libpq refuses: the error names it without the password.
  Set(keys::DBConn, "postgres://u:" + std::string("hunter2") + "@h:5432/d?bogus_option=1");
  auto refused = LibpqConnectionURL(DBConn());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(errors::ErrorHas(&refused.error(), "hunter2"));
  // The error must still name the option at fault, so redaction may not simply drop the whole
  // message.
  EXPECT_TRUE(errors::ErrorHas(&refused.error(), "bogus_option"));
}

TEST_F(LegacyTest, AuthMappings) {
  Load(
      "Auth::Qorvanta::HMAC::key = token-secret\n"
      "Auth::OAuth2::HMAC::key = oauth-secret\n"
      "Auth::github::client_id = gh\n"
      "Auth::slack::client_id = sl\n"
      "Auth::github::user_info_url =\n"
      "Auth::google::lookup_interval_minutes = 5m\n"
      "Auth::google::client_secret = [not text]\n"
      "Auth::LDAP::use_remote_ip = true\n");
  EXPECT_EQ(TokenHMACKey(), "token-secret");
  EXPECT_EQ(TokenSigningMethod(), "HS512");
  EXPECT_EQ(OAuth2HMACKey(), "oauth-secret");
  EXPECT_EQ(OAuth2ClientID("github"), "gh");
  EXPECT_EQ(OAuth2ClientID("slack"), "sl");
  // The legacy line says client_id, but the value is stored under clent_id, the key that the slack
  // accessor reads.
  EXPECT_EQ(GetString("qorvanta/service/api/oauth2/slack/clent_id"), "sl");
  // Here an empty value does overwrite the built-in URL, unlike the empty Web::ShareDomain in the
  // web test, which keeps its default.
  EXPECT_EQ(OAuth2UserInfoURL("github"), "");
  EXPECT_EQ(OAuth2UserInfoURL("google"), "https://www.googleapis.com/oauth2/v1/userinfo");
  // A list where text is expected is ignored, so the secret stays empty.
  EXPECT_EQ(OAuth2ClientSecret("google"), "");
  EXPECT_EQ(GetString("qorvanta/service/api/oauth2/google/lookup_interval_minutes"), "5m");
  EXPECT_TRUE(LDAPUseRemoteIP());
}

TEST_F(LegacyTest, WebMapping) {
  Load(
      "Web::Domain = web.example.org\n"
      "Web::ShareDomain =\n"
      "SuperAccess::Logins = {app: tok<en>, b: \"x\"}\n"
      "SuperAccess::Accounts = {app: 12, other: 34}\n"
      "Web::ForceSSL = FALSE\n"
      "Qorvanta::NewAccount::default_authorized_account_list = [1 x 3]\n");
  EXPECT_EQ(WebDomain(), "web.example.org");
  EXPECT_EQ(WebShareDomain(), "share.example.com");
  EXPECT_EQ(GetString(keys::WebSuperLogins), "{\"app\":\"tok\\u003cen\\u003e\",\"b\":\"x\"}\n");
  EXPECT_EQ(*WebSuperLogins(), (std::map<std::string, std::string>{{"app", "tok<en>"}, {"b", "x"}}));
  // Account numbers are written without quotes, which WebSuperAccounts requires.
  EXPECT_EQ(GetString(keys::WebSuperAccounts), "{\"app\":12,\"other\":34}\n");
  EXPECT_EQ(*WebSuperAccounts(), (std::map<std::string, std::int32_t>{{"app", 12}, {"other", 34}}));
  EXPECT_FALSE(WebForceSSL());
  EXPECT_EQ(AccountDefaultAuthorizedAccountList(), (std::vector<std::int32_t>{1, 3}));

  // FALSE and 0 switch the setting off; these other words leave it on, even no and off.
  for (const char* value : {"no", "1", "off"}) {
    ResetStore();
    SetLegacyDirectories({(dir_ / "work").string()});
    Load(std::string("Web::ForceSSL = ") + value + "\nSuperAccess::Accounts = {app: x}\n");
    EXPECT_TRUE(WebForceSSL()) << value;
    // The account value x is not a number, so no map comes back.
    EXPECT_FALSE(WebSuperAccounts());
  }
  ResetStore();
  SetLegacyDirectories({(dir_ / "work").string()});
  Load("Web::ForceSSL = 0\nQorvanta::NewAccount::default_authorized_account_list = []\n");
  EXPECT_FALSE(WebForceSSL());
  EXPECT_TRUE(AccountDefaultAuthorizedAccountList().empty());
}

TEST_F(LegacyTest, MessageQueueMapping) {
  Load("MQ::host = mq1\nMQ::user = bob\nMQ::pass = pw\n");
  EXPECT_EQ(MQHost(), "mq1");
  // User and password carry over to the alert queue, but the host does not.
  EXPECT_EQ(MQAlertHost(), "");
  EXPECT_EQ(MQUser(), "bob");
  EXPECT_EQ(MQAlertUser(), "bob");
  EXPECT_EQ(MQPass(), "pw");
  EXPECT_EQ(MQAlertPass(), "pw");

  ResetStore();
  SetLegacyDirectories({(dir_ / "work").string()});
  // The bracketed host is a list and is ignored, and the tesselbot user takes the place of the
  // shared one for the alert queue.
  Load("MQ::host = [a b]\nMQ::user = bob\nMQ::tesselbot::user = tessel\n");
  EXPECT_EQ(MQHost(), "");
  EXPECT_EQ(MQUser(), "bob");
  EXPECT_EQ(MQAlertUser(), "tessel");
}

TEST_F(LegacyTest, TimeSeriesAgentsChecksAndEmailMappings) {
  Load(
      "Tolvar::Bootstrap = [alpha:8112 beta:8112]\n"
      "Tolvar::DenyHosts = gamma:8112\n"
      "Local::Vantrel::Key = key.pem\n"
      "Local::Vantrel::Cert = cert.pem\n"
      "Qorvanta::CA::cert = /ca.pem\n"
      "Tavo::min_version = 1.2\n"
      "Qorvanta::Metric::default_auto_add_multiplier = 0.5\n"
      "Qorvanta::Check::minimum_period = 9000\n"
      "check/selector/tagval = sel\n"
      "SMTP::Mailhost = smtp.example.org\n"
      "SMTP::Password = smtp-secret\n"
      "SparkPost::APIkey = api-secret\n"
      "SparkPost::Timeout = 10s\n"
      "Qorvanta::CorpHQ::City = Springfield\n");
  EXPECT_EQ(LumbraServers(), (std::vector<std::string>{"alpha:8112", "beta:8112"}));
  // DenyHosts was written as plain text without brackets and is therefore ignored, while the
  // bracketed Bootstrap list is taken.
  EXPECT_TRUE(LumbraDenyHosts().empty());
  EXPECT_EQ(VantrelLocalKey(), "key.pem");
  EXPECT_EQ(VantrelLocalCert(), "cert.pem");
  EXPECT_EQ(VantrelCACert(), "/ca.pem");
  // The text 1.2 is no whole number and reads as 0, just as it does from the environment.
  EXPECT_EQ(VantrelMinimumVersion(), 0);
  EXPECT_EQ(CheckAutoAddMultiplier(), 0.5);
  EXPECT_EQ(CheckMinimumPeriod(), 9000);
  // This line uses a path-like name with slashes, which the old format accepts next to names with
  // double colons.
  EXPECT_EQ(CheckSelectorTagVal(), "sel");
  EXPECT_EQ(EmailSMTPMailhost(), "smtp.example.org");
  EXPECT_EQ(EmailSMTPPassword(), "smtp-secret");
  EXPECT_EQ(EmailSparkPostAPIKey(), "api-secret");
  EXPECT_EQ(EmailSparkPostTimeout(), 10s);
  EXPECT_EQ(EmailCorpHQCity(), "Springfield");
}

}  // namespace
}  // namespace dravik::config
