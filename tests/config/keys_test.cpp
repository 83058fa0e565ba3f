/*
 * Checks the typed accessors of the config store, first with built-in defaults alone and then with
 * values from the environment or from Set. The fixture resets the store and gives each test its
 * own empty env_, so a test sees just the defaults and what it puts in itself. Values held as text
 * come out as lists, numbers, durations, JSON maps or RSA keys, and unusable text gives an empty,
 * zero or null result, not an exception. The later tests create keys and certificates at run time
 * and check that PostgreSQL URLs are reshaped for libpq without exposing passwords.
 */
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/config.h"
#include "config_fixture.h"

namespace dravik::config {
namespace {

using namespace std::chrono_literals;
using testing::ConfigTest;

// No file is loaded and env_ is empty, so these values can come from the built-in layer alone.
TEST_F(ConfigTest, BuiltInDefaultsOfServiceListenersLoggingStatsAndTracing) {
  EXPECT_EQ(ServiceName(), "dravik");
  EXPECT_EQ(ServiceVersion(), "3.0.0");
  EXPECT_EQ(ServiceCommitID(), "");
  EXPECT_EQ(ServiceBuildTime(), "");
  EXPECT_EQ(ServiceInstallType(), "");
  EXPECT_FALSE(ServiceIsDev());
  EXPECT_EQ(ServiceDefaultMetricLimit(), 100000);
  EXPECT_EQ(ServiceMaintenance(), "0");
  EXPECT_EQ(ServiceMaintenanceStatus(),
            "The API is currently in maintenance, and is unavailable at this time. Please try your request again later.");
  EXPECT_EQ(ServerAddress(), ":8088");
  EXPECT_EQ(ServerInternal(), ":8089");
  EXPECT_EQ(ServerTimeout(), 30s);
  EXPECT_EQ(ServerIdleTimeout(), 3s);
  // 20971520 is 20 * 1024 * 1024.
  EXPECT_EQ(ServerMaxRequestSize(), 20971520);
  EXPECT_EQ(ProxyConnectTimeout(), 100ms);
  EXPECT_EQ(ProxyAddress(), ":7111");
  EXPECT_EQ(LogLevel(), "info");
  EXPECT_EQ(LogFile(), "/var/log/qorvanta/dravik.log");
  EXPECT_EQ(LogSize(), 500);
  EXPECT_EQ(LogName(), "dravik");
  EXPECT_EQ(LogWorkers(), 8u);
  EXPECT_EQ(LogChannel(), 1048576u);
  EXPECT_FALSE(StatsTestMetrics());
  EXPECT_EQ(StatsFile(), "/var/log/qorvanta/dravik_stats.json");
  // This accessor gives a chrono duration, while StatsCacheExpiration gives a bare number; the two
  // kinds are not interchangeable for callers.
  EXPECT_EQ(StatsClearOld(), 300s);
  EXPECT_EQ(StatsCacheExpiration(), 60);
  EXPECT_EQ(StatsAlertNotificationRoutingURL(), "");
  EXPECT_EQ(TraceWorkers(), 8u);
  // GetString gives the stored text unconverted, so the port is a string and 30s is not a
  // duration.
  EXPECT_EQ(GetString("qorvanta/service/api/trace/port"), "6831");
  EXPECT_EQ(GetString("qorvanta/service/api/server/monitor"), "30s");
}

TEST_F(ConfigTest, BuiltInDefaultsOfTokensWebAndLDAP) {
  EXPECT_EQ(TokenSigningMethod(), "HS512");
  EXPECT_EQ(TokenHMACKey(), "");
  EXPECT_FALSE(GetValue(keys::TokenHMACKey));  // no built-in value at all
  EXPECT_EQ(OAuth2HMACKey(), "");
  // A missing key gives a null pointer, so callers have to test the result before using it.
  EXPECT_EQ(TokenPrivateKey(), nullptr);
  EXPECT_EQ(TokenPublicKey(), nullptr);
  EXPECT_EQ(TokenExpiresIn(), 2h);
  EXPECT_EQ(TokenIssuer(), "dravik");
  EXPECT_EQ(OAuth2UserInfoURL("github"), "https://api.github.com/user");
  EXPECT_EQ(OAuth2UserInfoURL("google"), "https://www.googleapis.com/oauth2/v1/userinfo");
  EXPECT_EQ(OAuth2UserInfoURL("slack"), "https://slack.com/api/users.identity");
  EXPECT_EQ(GetString("qorvanta/service/api/oauth2/google/lookup_interval_minutes"), "10m");
  EXPECT_TRUE(WebForceSSL());
  // Compares two accessors with each other, so the check holds whatever base domain is built in.
  EXPECT_EQ(WebDomain(), WebCustomerBaseDomain());
  EXPECT_EQ(WebSnapshotDomain(), "");
  // With nothing configured the super access maps are absent, not empty, unlike the account list
  // below, which is an empty vector.
  EXPECT_FALSE(WebSuperLogins());
  EXPECT_FALSE(WebSuperAccounts());
  EXPECT_TRUE(AccountDefaultAuthorizedAccountList().empty());
  EXPECT_FALSE(LDAPUseRemoteIP());
  EXPECT_EQ(WebKavuAlertPath(), "");
}

TEST_F(ConfigTest, BuiltInDefaultsOfSQLAndCache) {
  // binary_parameters is part of the stored default but is no libpq option; LibpqConnectionURL
  // removes it before the URL reaches libpq.
  EXPECT_EQ(DBConn(), "postgres://zuvavodid@localhost:5432/qorvanta?sslmode=disable&binary_parameters=yes&connect_timeout=1");
  EXPECT_EQ(DBAdminConn(), "");
  EXPECT_EQ(DBMaxConns(), 20);
  EXPECT_EQ(DBType(), "postgres");
  EXPECT_EQ(DBMonitor(), 30s);
  EXPECT_TRUE(CacheServers().empty());
  EXPECT_EQ(CacheTimeout(), 1s);
  EXPECT_TRUE(CacheAuthTokens());
  EXPECT_EQ(CacheAuthTokenExpiration(), 300);
  EXPECT_EQ(CacheFillExpiration(), 30);
  EXPECT_EQ(GetString(keys::CacheType), "memcache");
}

TEST_F(ConfigTest, BuiltInDefaultsOfMessageQueues) {
  EXPECT_EQ(MQHost(), "");
  EXPECT_EQ(MQUser(), "");
  EXPECT_EQ(MQPass(), "");
  EXPECT_EQ(MQExchange(), "tavo.alerts");
  EXPECT_EQ(MQExchangeType(), "direct");
  EXPECT_EQ(MQQueue(), "tavo.alerts.maint");
  EXPECT_EQ(MQBindingKey(), "");
  EXPECT_EQ(MQTimeout(), 5s);
  EXPECT_EQ(MQMaxWorkers(), 4096u);
  EXPECT_EQ(MQReconnectDelay(), 1s);
  // The alert queue has its own set of keys, whose defaults differ from the first queue in
  // exchange, queue name and binding key.
  EXPECT_EQ(MQAlertHost(), "");
  EXPECT_EQ(MQAlertUser(), "");
  EXPECT_EQ(MQAlertPass(), "");
  EXPECT_EQ(MQAlertExchange(), "amq.direct");
  EXPECT_EQ(MQAlertExchangeType(), "direct");
  EXPECT_EQ(MQAlertQueue(), "qorvanta.tessel.format");
  EXPECT_EQ(MQAlertBindingKey(), "tessel.format.send");
  EXPECT_EQ(MQAlertTimeout(), 5s);
  EXPECT_EQ(MQAlertMaxWorkers(), 4096u);
  EXPECT_EQ(MQAlertReconnectDelay(), 1s);
  EXPECT_EQ(BRISQHost(), "");
  EXPECT_EQ(BRISQPort(), 8765);
  EXPECT_EQ(BRISQSender(), "dravik//mem:drop,private,backlog=4096");
  EXPECT_EQ(BRISQPass(), "");
  EXPECT_EQ(BRISQExchange(), "");
  EXPECT_EQ(BRISQProgram(), "prefix:");
  EXPECT_EQ(BRISQLoginTimeout(), 10s);
}

TEST_F(ConfigTest, BuiltInDefaultsOfTimeSeriesAgentsChecksAndEmail) {
  EXPECT_EQ(LumbraServers(), (std::vector<std::string>{"localhost:8112"}));
  EXPECT_TRUE(LumbraDenyHosts().empty());
  EXPECT_EQ(LumbraTimeout(), 30s);
  EXPECT_EQ(LumbraDialTimeout(), 5s);
  EXPECT_EQ(LumbraRetries(), 0);
  EXPECT_EQ(LumbraConnectRetries(), 2);
  EXPECT_EQ(LumbraMaxTraceEvent(), 0);
  EXPECT_EQ(LumbraZELKCacheExpiration(), -1);
  EXPECT_EQ(LumbraZELKCacheRunningWait(), 200ms);
  EXPECT_EQ(LumbraZELKCacheRunningExpiration(), 16);
  EXPECT_EQ(LumbraZELKCacheMinExecutionTime(), 5s);
  EXPECT_EQ(LumbraClusterCacheExpiration(), 300);
  EXPECT_EQ(VantrelCertificatePath(), "/www/etc/ssl");
  EXPECT_TRUE(VantrelBrimcastHosts().empty());
  EXPECT_EQ(VantrelTimeout(), 10s);
  EXPECT_EQ(VantrelMinimumVersion(), 0);
  EXPECT_EQ(VantrelMaxRequests(), 20);
  // 0.25 has an exact binary form, so comparing with EXPECT_EQ is sound here.
  EXPECT_EQ(CheckAutoAddMultiplier(), 0.25);
  EXPECT_EQ(CheckMinimumPeriod(), 10000);
  EXPECT_EQ(CheckSelectorTagVal(), "selector");
  EXPECT_TRUE(CheckProcessMoves());
  EXPECT_EQ(EmailTemplatePath(), "/www/mail-templates");
  // The SMTP port is text, unlike BRISQPort, which is a number.
  EXPECT_EQ(EmailSMTPPort(), "2525");
  EXPECT_EQ(EmailSparkPostTimeout(), 30s);
  EXPECT_EQ(EmailSparkPostAPIKey(), "");
  EXPECT_EQ(EmailCorpHQCity(), "");
}

TEST_F(ConfigTest, EnvironmentOverridesOfListsAndNumbers) {
  // The variable name is the key in capitals with underscores for slashes, and one variable
  // carries a list as items parted by blanks.
  env_["QORVANTA_SERVICE_API_CACHE_SERVERS"] = "a:1 b:2";
  // The double blank must not produce an empty item between the two hosts.
  env_["QORVANTA_VANTREL_BRIMCAST_HOSTS"] = "h1  h2";
  env_["QORVANTA_SERVICE_API_BRISQ_PORT"] = "70000";
  env_["QORVANTA_SERVICE_API_MQ_MAX_WORKERS"] = "0";
  env_["QORVANTA_MAINTENANCE"] = "1";
  env_["QORVANTA_VANTREL_MINIMUM_VERSION"] = "1.2";
  // The outer parentheses keep the commas inside the braces from splitting the macro arguments.
  EXPECT_EQ(CacheServers(), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(VantrelBrimcastHosts(), (std::vector<std::string>{"h1", "h2"}));
  // The port is kept in 16 bits, so 70000 wraps to 70000 - 65536 = 4464 and raises no error.
  EXPECT_EQ(BRISQPort(), 4464);
  // An explicit 0 is kept and does not fall back to the default of 4096.
  EXPECT_EQ(MQMaxWorkers(), 0u);
  EXPECT_EQ(ServiceMaintenance(), "1");
  // 1.2 is not a whole number, so the result is 0 and not a truncated 1.
  EXPECT_EQ(VantrelMinimumVersion(), 0);
  // A value given by Set outranks the environment, which still holds 1.
  Set(keys::ServiceMaintenance, "0");
  EXPECT_EQ(ServiceMaintenance(), "0");
}

TEST_F(ConfigTest, OAuth2ProviderAccessors) {
  Set("qorvanta/service/api/oauth2/github/client_id", "gh-id");
  // The slack ID lives under the key spelled clent_id, and the accessor reads exactly that
  // spelling, so the two have to change together.
  Set("qorvanta/service/api/oauth2/slack/clent_id", "slack-id");
  Set("qorvanta/service/api/oauth2/google/client_secret", "g-secret");
  // Provider names match without regard to case, while the keys themselves are in lower case.
  EXPECT_EQ(OAuth2ClientID("GitHub"), "gh-id");
  EXPECT_EQ(OAuth2ClientID("SLACK"), "slack-id");
  EXPECT_EQ(OAuth2ClientSecret("google"), "g-secret");
  // An unknown or empty provider name gives empty text, not an error.
  EXPECT_EQ(OAuth2ClientID("gitlab"), "");
  EXPECT_EQ(OAuth2UserInfoURL(""), "");
}

TEST_F(ConfigTest, SuperAccessMaps) {
  // Reading ends after the first JSON object, so the text behind it does no harm.
  Set(keys::WebSuperLogins, R"({"app": "token-1", "other": "token-2"} trailing text)");
  auto logins = WebSuperLogins();
  ASSERT_TRUE(logins);
  EXPECT_EQ(*logins, (std::map<std::string, std::string>{{"app", "token-1"}, {"other", "token-2"}}));
  // A single value of the wrong type drops the whole map, so a caller never gets part of it.
  Set(keys::WebSuperLogins, R"({"app": 5})");
  EXPECT_FALSE(WebSuperLogins());
  Set(keys::WebSuperLogins, "not json");
  EXPECT_FALSE(WebSuperLogins());

  // Account IDs must be whole JSON numbers that fit in 32 signed bits. 2147483648 is one above the
  // maximum and -2147483649 one below the minimum; a quoted number, a fraction, an array and empty
  // text fail too.
  const std::pair<const char*, bool> accounts[] = {
      {R"({"app": 12, "neg": -3})", true},   {R"({"app": "12"})", false},
      {R"({"app": 1.5})", false},            {R"({"app": 2147483648})", false},
      {R"({"app": -2147483649})", false},    {"[1]", false},
      {"", false},
  };
  for (const auto& [text, ok] : accounts) {
    Set(keys::WebSuperAccounts, text);
    EXPECT_EQ(WebSuperAccounts().has_value(), ok) << text;
  }
  // The loop ended on empty text, so a good value is set again before the contents are compared.
  Set(keys::WebSuperAccounts, R"({"app": 12, "neg": -3})");
  EXPECT_EQ(*WebSuperAccounts(), (std::map<std::string, std::int32_t>{{"app", 12}, {"neg", -3}}));
}

TEST_F(ConfigTest, DefaultAuthorizedAccountList) {
  // Items that are not plain decimal numbers are skipped and the rest keep their order, so x and
  // 0x10 vanish between 12 and 34.
  Set(keys::AccountDefaultAuthorizedAccountList, "12 x 0x10 34");
  EXPECT_EQ(AccountDefaultAuthorizedAccountList(), (std::vector<std::int32_t>{12, 34}));
  // The value may also be a real list. Signs are accepted, and 99999999999 is dropped because it
  // does not fit in 32 bits.
  Set(keys::AccountDefaultAuthorizedAccountList, std::vector<std::string>{"-1", "+2", "99999999999"});
  EXPECT_EQ(AccountDefaultAuthorizedAccountList(), (std::vector<std::int32_t>{-1, 2}));
}

TEST_F(ConfigTest, AlertPathIsFilledByTheSafeFormatter) {
  Set(keys::WebKavuAlertPath, "/alerts/%s/view");
  EXPECT_EQ(WebKavuAlertPath("42"), "/alerts/42/view");
  // An argument that does not match %s is printed with its type and value, in the notation of Go's
  // fmt, and never read as a string pointer.
  EXPECT_EQ(WebKavuAlertPath(42), "/alerts/%!s(int=42)/view");
  EXPECT_EQ(WebKavuAlertPath(), "/alerts/%!s(MISSING)/view");
  // The template comes from configuration, so verbs such as %n must have no effect: the first %s
  // takes the argument and the other three report MISSING.
  Set(keys::WebKavuAlertPath, "/alerts/%s/%s%n%x");
  EXPECT_EQ(WebKavuAlertPath("1"), "/alerts/1/%!s(MISSING)%!n(MISSING)%!x(MISSING)");
  Set(keys::WebKavuAlertPath, "/alerts");
  // A template without verbs keeps its text, and the unused argument is appended as EXTRA.
  EXPECT_EQ(WebKavuAlertPath("1"), "/alerts%!(EXTRA string=1)");
}

// PEM texts made at test time.
class PEM {
 public:
  // The traditional form gives an RSA key the header BEGIN RSA PRIVATE KEY (PKCS#1); the other
  // gives BEGIN PRIVATE KEY (PKCS#8). The null cipher and passphrase arguments leave both
  // unencrypted.
  static std::string Write(EVP_PKEY* key, bool traditional) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (traditional) PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return take(bio);
  }
  static std::string Public(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    return take(bio);
  }
  // Makes a self-signed certificate valid for one hour from now. The caller keeps ownership of the
  // key, since the certificate holds its own reference.
  static std::string Certificate(EVP_PKEY* key) {
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This pointer belongs to the certificate, so it is edited in place and not freed here.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    X509_free(cert);
    return take(bio);
  }

 private:
  // Takes ownership of the BIO and frees it. The data pointer leads into the BIO's own memory, so
  // the text is copied out first.
  static std::string take(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};

TEST_F(ConfigTest, RSAKeysFromPEMText) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // Key generation gives null on failure, and the code below would pass that on to OpenSSL.
  ASSERT_TRUE(rsa && ec);
  std::string pkcs1 = PEM::Write(rsa.get(), true);
  std::string pkcs8 = PEM::Write(rsa.get(), false);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);

  for (const auto& pem : {pkcs1, pkcs8}) {
    Set(keys::TokenPrivateKey, pem);
    RSAKey key = TokenPrivateKey();
    ASSERT_NE(key, nullptr);
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and negative numbers for errors, so
    // the result is compared with 1 and not just tested for being nonzero.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), rsa.get()), 1);
  }
  // The EC keys are well-formed PEM of the wrong algorithm. The others are plain text, an RSA key
  // cut in half so that its END line is missing, and a public key where a private one is needed.
  for (const auto& bad : {PEM::Write(ec.get(), true), PEM::Write(ec.get(), false), std::string("not a key"),
                          pkcs1.substr(0, pkcs1.size() / 2), PEM::Public(rsa.get())}) {
    Set(keys::TokenPrivateKey, bad);
    EXPECT_EQ(TokenPrivateKey(), nullptr);
  }

  // The public key setting takes either a bare public key or a certificate that contains it.
  for (const auto& pem : {PEM::Public(rsa.get()), PEM::Certificate(rsa.get())}) {
    Set(keys::TokenPublicKey, pem);
    RSAKey key = TokenPublicKey();
    ASSERT_NE(key, nullptr) << pem;
    EXPECT_EQ(EVP_PKEY_eq(key.get(), rsa.get()), 1);
  }
  // A private key is refused here although the public half could be derived from it.
  for (const auto& bad : {PEM::Public(ec.get()), PEM::Certificate(ec.get()), pkcs8, std::string()}) {
    Set(keys::TokenPublicKey, bad);
    EXPECT_EQ(TokenPublicKey(), nullptr);
  }

  auto file = WriteFile("key.pem", pkcs8);
  auto text = ReadKeyFile(file.string());
  ASSERT_TRUE(text);
  // The file comes back byte for byte, including its line ends.
  EXPECT_EQ(*text, pkcs8);
  EXPECT_FALSE(ReadKeyFile((dir_ / "missing.pem").string()));
}

TEST_F(ConfigTest, LibpqConnectionURL) {
  auto url = LibpqConnectionURL(DBConn());
  ASSERT_TRUE(url) << url.error().Text();
  // Just the binary_parameters pair goes, together with one ampersand, and the other options keep
  // their order.
  EXPECT_EQ(*url, "postgres://zuvavodid@localhost:5432/qorvanta?sslmode=disable&connect_timeout=1");
  // When it was the sole parameter, the question mark goes as well.
  EXPECT_EQ(*LibpqConnectionURL("postgres://h/d?binary_parameters=yes"), "postgres://h/d");
  EXPECT_EQ(*LibpqConnectionURL("postgresql://h:1/d"), "postgresql://h:1/d");

  // libpq refuses the URL; its complaint may quote the password, which must not leave.
  auto bad = LibpqConnectionURL("postgres://user:s3cr%zzet@h:5432/d?nosuchoption=1");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(errors::ErrorHas(&bad.error(), "s3cr"));
  auto badPercent = LibpqConnectionURL("postgres://user:p%zzword@h/d");
  ASSERT_FALSE(badPercent);
  EXPECT_FALSE(errors::ErrorHas(&badPercent.error(), "p%zzword"));
  // Looks for the tail of the password too, since a message may quote just the part around the bad
  // escape %zz.
  EXPECT_FALSE(errors::ErrorHas(&badPercent.error(), "zzword"));
  EXPECT_FALSE(LibpqConnectionURL("mysql://h/d"));

  EXPECT_EQ(RedactedConnectionURL("postgres://u:p%40ss@h:1/d?x=1"), "postgres://u:xxxxx@h:1/d?x=1");
  EXPECT_EQ(RedactedConnectionURL("postgres://u@h/d"), "postgres://u@h/d");
  // With no user part, the colon before the port must not be mistaken for the start of a password.
  EXPECT_EQ(RedactedConnectionURL("postgres://h:5432/d"), "postgres://h:5432/d");
}

}  // namespace
}  // namespace dravik::config
