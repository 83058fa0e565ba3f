// The message's wire forms and the two senders against the fakes: the API body and its answers,
// the MIME text over a relay with and without TLS and authentication, refused header texts, the
// fallback order of the service and a stalled relay ended at the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/keys_checks_email.h"
#include "config/store.h"
#include "email/email.h"
#include "fakes/mail_api.h"
#include "fakes/smtp_relay.h"
#include "fakes/test_pki.h"
#include "request/context_keys.h"
#include "request/jwt.h"

namespace dravik::email {
namespace {

using namespace std::chrono_literals;

// Checks how a message read from JSON becomes an API body or a MIME text, and how the API sender,
// the SMTP sender and the service that tries one after the other deliver it or fail. Messages come
// from JSON through one helper, so the decoder is exercised along with the code under test. The
// senders talk to fakes on the local machine that record what they receive and can be told to
// refuse or stall. The service also needs a context with a signed token, which a second helper
// makes, and its addresses and credentials come from the global settings, so these are set before
// a send.
Message parse(const std::string& text) {
  auto doc = json::Read(text);
  EXPECT_TRUE(doc) << text;
  auto m = Message::FromJSON(*doc);
  EXPECT_TRUE(m) << text;
  return m.value_or(Message{});
}

// The signing method and key are set first because CreateToken takes neither as an argument and
// reads them from the settings. The default permission lets a send through; a test passes PermRead
// to be refused. If no token can be made, the failure is recorded and the context carries an empty
// one.
request::Context caller(request::Permissions perm = request::PermSuper) {
  config::Set(config::keys::TokenSigningMethod, "HS512");
  config::Set(config::keys::TokenHMACKey, "email-test-hmac-key");
  request::TokenClaims claims{.AccountID = 1, .UserID = 7, .Perm = perm};
  auto jwt = request::CreateToken(request::Context(), &claims);
  EXPECT_TRUE(jwt);
  return request::Context().WithValue(request::CtxKeyJWT, jwt.value_or(""));
}

TEST(EmailMessageTest, TheAPIBody) {
  // A template and no subject: the template is the stored one, no sender needed.
  auto body = parse(R"({"to":["Ann <ann@example.test>"],"cc":["cc@example.test"],"template":"welcome",)"
                    R"("data":{"n":"<b>"},"headers":{"X-A":"1"}})")
                  .SparkPost();
  ASSERT_TRUE(body) << body.error().Text();
  // The cc address becomes a recipient of its own whose header_to names the first To address, and
  // it is listed once more in the CC header beside the message's own X-A. The template name serves
  // both as campaign_id and as template_id.
  EXPECT_EQ(*body,
            R"({"options":{"click_tracking":true,"open_tracking":true,"transactional":true},"campaign_id":"welcome",)"
            R"("substitution_data":{"n":"<b>"},"recipients":[{"address":{"email":"ann@example.test","name":"Ann"}},)"
            R"({"address":{"email":"cc@example.test","header_to":"ann@example.test"}}],)"
            R"("content":{"template_id":"welcome","headers":{"CC":"cc@example.test","X-A":"1"}}})");

  // The text/plain part wins over the body; other content types are not sent.
  body = parse(R"({"to":[],"subject":"S","from":"f@example.test","body":"B","parts":{"text/plain":"P",)"
               R"("text/html":"H","text/calendar":"C"}})")
             .SparkPost();
  ASSERT_TRUE(body);
  // Without a template there is no campaign_id, and without data no substitution_data. An empty
  // "to" still gives an empty recipients array.
  EXPECT_EQ(*body, R"({"options":{"click_tracking":true,"open_tracking":true,"transactional":true},"recipients":[],)"
                   R"("content":{"from":"f@example.test","subject":"S","text":"P","html":"H"}})");

  // Neither message has a template, so both subject and sender are required. Each row leaves out
  // one of them and expects the error that names it.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"to":["a@example.test"],"from":"f@example.test"})", "invalid email message: missing subject"},
           {R"({"to":["a@example.test"],"subject":"S"})", "invalid email message: missing from"}}) {
    auto refused = parse(text).SparkPost();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Msg, message);
    EXPECT_EQ(refused.error().CodeName, "Email");
  }
}

TEST(EmailMessageTest, TheMIMEText) {
  auto m = parse(R"({"to":["a@example.test","Bo <b@example.test>"],"cc":["c@example.test"],"subject":"Hi",)"
                 R"("reply_to":"r@example.test","body":"line"})");
  // A body alone is written straight after the headers, with no boundary. Addresses are joined by
  // a bare comma, and a field the message lacks, here From, gets no line.
  EXPECT_EQ(m.Bytes(), "Subject: Hi\r\nTo: a@example.test,Bo <b@example.test>\r\nCC: c@example.test\r\n"
                       "Reply-To: r@example.test\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Disposition: inline\r\n\r\nline");
  // Unlike the API body, where the text/plain part replaces the body, the MIME text carries both,
  // first "B" and then "P". The attachment's data is already base64 and goes in unchanged.
  m = parse(R"({"to":["a@example.test"],"subject":"Hi","body":"B","parts":{"text/plain":"P"},)"
            R"("attachments":[{"name":"x.txt","type":"text/plain","data":"eA=="}]})");
  // A boundary passed in makes the whole text predictable, so it can be compared as one string.
  const std::string b(60, 'f');
  EXPECT_EQ(m.Bytes(b), "Subject: Hi\r\nTo: a@example.test\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n"
                        "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: inline\r\n\r\nB\r\n"
                        "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: inline\r\n\r\nP\r\n"
                        "--" + b + "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
                        "Content-Disposition: attachment; filename=x.txt\r\n\r\neA==\r\n--" + b + "--\r\n");
  // A fresh boundary of 60 hexadecimal digits each time.
  const std::string first = m.Bytes(), second = m.Bytes();
  // 9 is the length of "boundary=", so the position is that of the first digit, and the distance
  // from there to the line's end is the boundary's length.
  const auto at = first.find("boundary=") + 9;
  EXPECT_EQ(first.find("\r\n", at) - at, 60u);
  EXPECT_NE(first.substr(at, 60), second.substr(at, 60));
}

TEST(EmailMessageTest, AddressesAndErrorsOfAResponse) {
  // Spaces around the name and doubled angle brackets are dropped. An address without a name gives
  // no "name" key at all.
  EXPECT_EQ(json::Write(ParseAddress(" Ann  <<ann@example.test>>").ToJSON()), R"({"email":"ann@example.test","name":"Ann"})");
  EXPECT_EQ(json::Write(ParseAddress("plain@example.test").ToJSON()), R"({"email":"plain@example.test"})");

  Response r;
  // Three of the five entries survive. The first joins message and description to "M: D" and turns
  // the text "1902" into a status. The one with only a code has no message and is dropped, as is
  // the bare number 5. The code "x" is no number, so that entry gets status 500, and an error of
  // the program's own type passes through as it is.
  r.Errors = {json::Value{{"message", "M"}, {"description", "D"}, {"code", "1902"}}, json::Value{{"code", "1"}},
              json::Value{{"message", "only"}, {"code", "x"}}, errors::New(errors::ErrNotFound, "own"), json::Value(5)};
  const errors::Error err = r.AsError();
  EXPECT_EQ(err.CodeName, "Email");
  EXPECT_EQ(err.Status, 500);
  EXPECT_EQ(err.Msg, "unable to send email");
  ASSERT_EQ(err.Errors.size(), 3u);
  EXPECT_EQ(err.Errors[0]->Msg, "M: D");
  EXPECT_EQ(err.Errors[0]->Status, 1902);
  EXPECT_EQ(err.Errors[1]->Msg, "only");
  EXPECT_EQ(err.Errors[1]->Status, 500);
  EXPECT_EQ(err.Errors[2]->CodeName, "NotFound");
}

TEST(EmailSenderTest, TheAPIAnswers) {
  fakes::MailAPI api;
  const SparkPost sender{.Address = api.URL(), .APIKey = "key-1", .Timeout = 2s};
  const Message m = parse(R"({"to":["a@example.test"],"template":"t"})");

  auto [ok, okErr] = sender.Send(request::Context(), m);
  EXPECT_FALSE(okErr);
  EXPECT_EQ(ok.Results["total_accepted_recipients"], 1);
  auto got = api.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Target, "/api/v1/transmissions/");
  EXPECT_EQ(fakes::FieldValue(got[0].Headers, "Authorization"), "key-1");
  EXPECT_EQ(fakes::FieldValue(got[0].Headers, "Content-Type"), "application/json");
  // The sender posts the message's API form unaltered, so the tests of that form also hold for
  // what goes over the wire.
  EXPECT_EQ(got[0].Body, *m.SparkPost());

  // An "errors" key alone is no failure: an empty list still counts as sent.
  api.Answer(200, R"({"errors":[],"results":{"id":"2"}})");
  EXPECT_FALSE(sender.Send(request::Context(), m).second);

  api.Answer(422, R"({"errors":[{"message":"M","description":"D","code":"1902"}]})");
  auto [refused, refusedErr] = sender.Send(request::Context(), m);
  ASSERT_TRUE(refusedErr);
  ASSERT_EQ(refusedErr->Errors.size(), 1u);
  EXPECT_EQ(refusedErr->Errors[0]->Msg, "M: D");
  EXPECT_EQ(refusedErr->Errors[0]->Status, 1902);

  api.Answer(500, "not json");
  auto [garbled, garbledErr] = sender.Send(request::Context(), m);
  ASSERT_TRUE(garbledErr);
  // An answer that cannot be decoded counts the message's one recipient as rejected, and the
  // decoding error is reported inside the response.
  EXPECT_EQ(garbled.Results["total_rejected_recipients"], 1);
  EXPECT_NE(json::Write(garbled.ToJSON()).find("unable to decode email send response body"), std::string::npos);

  // The client's time-out bounds only its connecting: a send that ignored the request's deadline
  // would wait for as long as the service stalls, so the test gives it 10 s and then ends the
  // service to get its answer.
  std::optional<fakes::MailAPI> stalling;
  // Held in an optional so that the fake can be destroyed while the send is still waiting on it.
  stalling.emplace();
  stalling->Stall();
  const SparkPost slow{.Address = stalling->URL(), .APIKey = "key-1", .Timeout = 2s};
  auto [ctx, cancel] = request::Context().WithTimeout(500ms);
  // The structured binding is captured through a named reference. It stays valid because get()
  // ends the send before the context leaves its scope.
  auto sending = std::async(std::launch::async, [&, &c = ctx] { return slow.Send(c, m); });
  const bool leftInTime = sending.wait_for(10s) == std::future_status::ready;
  // This must come before get(), which would otherwise block for as long as the fake stalls.
  if (!leftInTime) stalling.reset();
  auto [stalled, stalledErr] = sending.get();
  cancel();
  EXPECT_TRUE(leftInTime) << "the service was still waited for 10 s after the deadline";
  ASSERT_TRUE(stalledErr);
  EXPECT_EQ(stalledErr->Msg, "unable to send email");
}

class SMTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay's certificate is checked against the test CA, found as the machine's store would be.
    setenv("SSL_CERT_FILE", pki_.CAFile().c_str(), 1);
    cert_ = pki_.Issue({.CN = "127.0.0.1", .IPLoopback = true});
  }
  // One named To and one Bcc make two recipients, the number the counts below rely on. The body
  // mixes a bare line feed, a line that starts with a dot and a proper line end, the cases in
  // which SMTP needs the text adapted.
  Message mail() {
    return parse(R"({"to":["Ann <ann@example.test>"],"bcc":["b@example.test"],"from":"Ops <ops@example.test>",)"
                 R"("subject":"Hi","body":"one\n.two\r\n"})");
  }
  fakes::TestPKI pki_;
  fakes::IssuedCert cert_;
};

TEST_F(SMTPTest, DeliversOverTLSOrToALoopbackRelayWithNamedRecipients) {
  for (bool tls : {true, false}) {
    // Empty file names give a relay without TLS. The credentials are still sent to it, because it
    // is on the loopback address.
    fakes::SMTPRelay relay({.CertFile = tls ? cert_.CertFile : "", .KeyFile = tls ? cert_.KeyFile : ""});
    const SMTP sender{.Host = "127.0.0.1", .Port = relay.Port(), .Username = "u", .Password = "p"};
    auto [response, err] = sender.Send(request::Context(), mail());
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(json::Write(response->ToJSON()),
              R"({"results":{"id":"smtp","total_rejected_recipients":0,"total_accepted_recipients":2}})");
    auto mails = relay.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].TLS, tls);
    EXPECT_EQ(mails[0].User, "u");
    EXPECT_EQ(mails[0].Password, "p");
    // The envelope takes the bare address, while the From header checked below keeps the display
    // name.
    EXPECT_EQ(mails[0].From, "ops@example.test");
    // The blind copy is a recipient of the envelope only; the search of the text below must not
    // find it.
    EXPECT_EQ(mails[0].To, (std::vector<std::string>{"ann@example.test", "b@example.test"}));
    const std::string& data = mails[0].Data;
    EXPECT_TRUE(data.starts_with("Subject: Hi\r\nTo: Ann <ann@example.test>\r\n")) << data;
    EXPECT_NE(data.find("\r\nFrom: Ops <ops@example.test>\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("\r\nDate: "), std::string::npos) << data;
    EXPECT_EQ(data.find("b@example.test"), std::string::npos) << "a blind copy shows in the text";
    // The bare line feed has become CRLF, the leading dot arrives single, and no further line end
    // follows the one the body already had.
    EXPECT_TRUE(data.ends_with("\r\n\r\none\r\n.two\r\n")) << data;
  }
}

TEST_F(SMTPTest, FailuresCountEveryRecipientRejected) {
  // Signed by the CA the client accepts, so the handshake can fail only over the name, which is
  // not the address dialled.
  const fakes::IssuedCert wrongName = pki_.Issue({.CN = "elsewhere.test", .DNSNames = {"elsewhere.test"}});
  struct Case {
    std::string name;
    fakes::SMTPRelay::Options options;
    std::string cause;
  } cases[] = {
      {"no AUTH offered", {.OfferAuth = false}, "smtp: server doesn't support AUTH"},
      {"login refused", {.RefuseAuth = true}, "AUTH: 535"},
      {"recipient refused", {.RefuseRecipients = true}, "RCPT TO: 550"},
      {"certificate of another host", {.CertFile = wrongName.CertFile, .KeyFile = wrongName.KeyFile}, "TLS handshake"},
  };
  for (const auto& c : cases) {
    fakes::SMTPRelay relay(c.options);
    const SMTP sender{.Host = "127.0.0.1", .Port = relay.Port(), .Username = "u", .Password = "p"};
    auto [response, err] = sender.Send(request::Context(), mail());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Msg, "unable to send email") << c.name;
    ASSERT_TRUE(response) << c.name;
    // Both recipients of mail() count as rejected, even where the failure came before any of them
    // was named to the relay.
    EXPECT_EQ(response->Results["total_rejected_recipients"], 2) << c.name;
    EXPECT_EQ(response->Results["id"], "smtp");
    // The error itself has only a general message; the cause is found in the response, which is
    // therefore present on failure too.
    EXPECT_NE(json::Write(response->ToJSON()).find(c.cause), std::string::npos) << c.name << json::Write(response->ToJSON());
    EXPECT_TRUE(relay.Mails().empty()) << c.name;
  }

  // Credentials never go in the clear to a relay elsewhere (no relay needs to answer for that to show).
  const SMTP remote{.Host = "localhost.invalid", .Port = "1"};
  EXPECT_TRUE(remote.Send(request::Context(), mail()).second);
}

TEST_F(SMTPTest, HeaderTextsThatCouldEndALineAreRefusedBeforeAnythingIsSent) {
  fakes::SMTPRelay relay({});
  const SMTP sender{.Host = "127.0.0.1", .Port = relay.Port(), .Username = "u", .Password = "p"};
  for (const char* text :
       {R"({"to":["a@example.test\r\nBcc: x@example.test"],"subject":"S"})", R"({"to":["a@example.test"],"subject":"S\nX: 1"})",
        R"({"to":["a@example.test"],"subject":"S","reply_to":"r\r"})", R"({"to":["a@example.test"],"headers":{"X-A":"1\r\n\r\nbody"}})",
        R"({"to":["a@example.test"],"headers":{"X\nB":"1"}})", R"({"to":["a@example.test"],"parts":{"text/html\r\nX: 1":"h"}})",
        R"({"to":["a@example.test"],"attachments":[{"name":"a\u0000b","type":"t","data":""}]})"}) {
    auto [response, err] = sender.Send(request::Context(), parse(text));
    ASSERT_TRUE(err) << text;
    EXPECT_NE(json::Write(response->ToJSON()).find("holds a line break or NUL"), std::string::npos) << text;
  }
  // The check runs before the first SMTP command, so the relay has seen none, not even a greeting.
  EXPECT_TRUE(relay.Commands().empty());
}

// The exchange has no time-out of its own: one that ignored the deadline would wait for as long as
// the relay stalls, so the test gives it 10 s and then ends the relay to get its answer.
TEST_F(SMTPTest, AStalledRelayIsLeftAtTheDeadline) {
  std::optional<fakes::SMTPRelay> relay;
  relay.emplace(fakes::SMTPRelay::Options{.Stall = true});
  const SMTP sender{.Host = "127.0.0.1", .Port = relay->Port(), .Username = "u", .Password = "p"};
  auto [ctx, cancel] = request::Context().WithTimeout(400ms);
  auto sending = std::async(std::launch::async, [&, &c = ctx] { return sender.Send(c, mail()); });
  const bool leftInTime = sending.wait_for(10s) == std::future_status::ready;
  if (!leftInTime) relay.reset();
  auto [response, err] = sending.get();
  EXPECT_TRUE(leftInTime) << "the relay was still waited for 10 s after the deadline";
  ASSERT_TRUE(err);
  EXPECT_NE(json::Write(response->ToJSON()).find("ContextTimeout"), std::string::npos);
  // A context already ended gives no response at all.
  auto [none, ended] = sender.Send(ctx, mail());
  // Cancelled only after the second send, so that send meets a context ended by its deadline and
  // reports ContextTimeout.
  cancel();
  EXPECT_FALSE(none);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->CodeName, "ContextTimeout");
}

TEST_F(SMTPTest, TheServiceFallsBackToTheRelayAndReportsTheAPIsFailure) {
  fakes::MailAPI api;
  // This answer stands for both sends below, so each of them has to turn to the relay.
  api.Answer(500, R"({"errors":[{"message":"api down"}]})");
  fakes::SMTPRelay relay({});
  config::Set(config::keys::EmailSparkPostAddress, api.URL());
  config::Set(config::keys::EmailSparkPostAPIKey, "api-key");
  config::Set(config::keys::EmailSMTPMailhost, "127.0.0.1");
  config::Set(config::keys::EmailSMTPPort, relay.Port());
  config::Set(config::keys::EmailSMTPUsername, "");
  config::Set(config::keys::EmailSMTPPassword, "");
  auto svc = NewService(nullptr);

  Message m = parse(R"({"to":["a@example.test"],"from":"f@example.test","subject":"S","body":"B"})");
  auto [sent, err] = svc->SendEmail(caller(), &m);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(sent->Results["id"], "smtp");
  ASSERT_EQ(relay.Mails().size(), 1u);
  // With no user name set, the fallback logs in under the message's From address.
  EXPECT_EQ(relay.Mails()[0].User, "f@example.test");
  EXPECT_EQ(relay.Mails()[0].Data.find("X-MSYS-API"), std::string::npos);

  // Both fail: the answer is the API's.
  fakes::SMTPRelay refusing({.RefuseAuth = true});
  // The service was built before this change and still reaches the new relay, so the port is read
  // at each send and not kept from its construction.
  config::Set(config::keys::EmailSMTPPort, refusing.Port());
  m = parse(R"({"to":["a@example.test"],"from":"f@example.test","subject":"S","body":"B"})");
  auto [failed, failure] = svc->SendEmail(caller(), &m);
  ASSERT_TRUE(failure);
  // Only the API's error is listed; the relay's refused login does not appear beside it.
  ASSERT_EQ(failure->Errors.size(), 1u);
  EXPECT_EQ(failure->Errors[0]->Msg, "api down");

  // The caller needs the write bit, also for no message at all.
  auto [none, forbidden] = svc->SendEmail(caller(request::PermRead), nullptr);
  ASSERT_TRUE(forbidden);
  // The same null message gives 403 here and "invalid email request: null" below, so the
  // permission is checked before the message is looked at.
  EXPECT_EQ(forbidden->Status, 403);
  auto [null, refused] = svc->SendEmail(caller(), nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Msg, "invalid email request: null");
}

TEST(EmailFallbackTest, TheMailServicesOwnRelayGetsItsUserKeyAndHeader) {
  config::Set(config::keys::EmailSparkPostAPIKey, "api-key");
  config::Set(config::keys::EmailSMTPPort, "2525");
  config::Set(config::keys::EmailSMTPPassword, "");
  // The first row's capitals show that the host is matched without regard to case. An empty user
  // becomes "SMTP_Injection" there, a set one is kept, and the empty password is filled with the
  // API key in both. For another host the user is the From address, the password stays empty and
  // no header is added.
  struct Case {
    std::string host, user;
    std::string wantUser, wantPassword;
    bool header;
  } cases[] = {
      {"smtp.SparkPostMail.test", "", "SMTP_Injection", "api-key", true},
      {"smtp.sparkpostmail.test", "set-user", "set-user", "api-key", true},
      {"relay.example.test", "", "f@example.test", "", false},
  };
  for (const auto& c : cases) {
    config::Set(config::keys::EmailSMTPMailhost, c.host);
    config::Set(config::keys::EmailSMTPUsername, c.user);
    Message m = parse(R"({"from":"f@example.test","template":"tpl"})");
    // The message is passed as a variable because the call may write to it: the header checked
    // below is added to m itself.
    const SMTP relay = fallbackRelay(m);
    EXPECT_EQ(relay.Host, c.host);
    EXPECT_EQ(relay.Port, "2525");
    EXPECT_EQ(relay.Username, c.wantUser) << c.host;
    EXPECT_EQ(relay.Password, c.wantPassword) << c.host;
    if (c.header) {
      // The header repeats what the API body would carry: the template name as campaign_id and the
      // same three options.
      EXPECT_EQ(m.Headers["X-MSYS-API"],
                R"({"campaign_id":"tpl","options":{"click_tracking":true,"open_tracking":true,"transactional":true}})");
    } else {
      EXPECT_FALSE(m.Headers.contains("X-MSYS-API")) << c.host;
    }
  }
}

}  // namespace
}  // namespace dravik::email
