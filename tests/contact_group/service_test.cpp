// The contact group service against the real PostgreSQL: assembly, the merge of a PUT, the
// transaction of a save and a delete, and the references a request may make.
#include <gtest/gtest.h>

#include "contact_group/fixture.h"
#include "contact_group/service.h"
#include "support/recording_log.h"

namespace dravik::contact_group::testing_cg {
namespace {

// Runs the contact group service on a real store and checks both its answers and the rows it
// leaves behind. Save takes a JSON body through the same reader as a request, sets the id and
// hands the record to the service; Count and Side then look at the tables directly. Several tests
// plant triggers or change rows by SQL first, to reach states that a plain request would not
// produce. BrokenVerify replaces the store where a check has to meet a failing database.
class ServiceTest : public ContactGroupTest {
 protected:
  void SetUp() override {
    ContactGroupTest::SetUp();
    svc_ = std::make_shared<Service>(store_, log_);
  }
  // The id is set after the body is read, so the cid argument replaces any "_cid" in the text; an
  // empty one asks for a new group. Without a context the call runs as the default Caller().
  errors::Result<ContactGroup> Save(std::string_view body, std::string cid = "",
                                    const request::Context* ctx = nullptr) {
    auto doc = json::ReadAll(body);
    EXPECT_TRUE(doc) << body;
    auto g = ContactGroup::FromJSON(*doc);
    EXPECT_TRUE(g) << body;
    g->CID = std::move(cid);
    return svc_->SaveContactGroup(ctx ? *ctx : Caller(), *g);
  }
  // Answers "active/total" for a group's rows: "1/1" is one live row, "0/1" one row that was
  // deactivated but kept. The table name goes into the SQL as it stands, so pass only fixed names.
  std::string Count(const std::string& table, std::int32_t group) const {
    return Side(fmt::format("SELECT count(*) FILTER (WHERE active) || '/' || count(*) FROM {} WHERE contact_group_id = {}",
                            table, group));
  }

  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<Service> svc_;
};

// The %d is a placeholder that full() fills in; the body must not be sent with it still there. The
// escalation sits at index 2 of the five slots, which tests below rely on.
constexpr std::string_view kFull = R"({"name":"ops","aggregation_window":120,"group_type":"oncall",
  "alert_formats":{"long_message":"m"},"reminders":[1,2,3,4,5],"always_send_clear":true,"tags":["env:prod"],
  "contacts":{"external":[{"method":"email","contact_info":"ops@example.com"}],
              "users":[{"method":"sms","user":"/user/11","_contact_info":"+1 555 000 1111"}]},
  "escalations":[null,null,{"after":600,"contact_group":"/contact_group/%d"},null,null]})";

// Replaces the two characters of "%d" with the id, so target 7 gives "/contact_group/7". A plain
// replace leaves the JSON braces alone, where fmt would need each of them doubled.
std::string full(std::int32_t target) {
  std::string body(kFull);
  body.replace(body.find("%d"), 2, std::to_string(target));
  return body;
}

TEST_F(ServiceTest, SaveAssemblesAndAPutOfANameKeepsEverythingElse) {
  const auto target = AddGroup("target");
  auto created = Save(full(target));
  ASSERT_TRUE(created) << created.error().Text();
  const std::string cid = created->CID;
  const auto id = std::stoi(cid.substr(15));
  EXPECT_EQ(json::Write(created->ToJSON()["contacts"]),
            R"({"external":[{"contact_info":"ops@example.com","method":"email"}],)"
            R"("users":[{"_contact_info":"+1 555 000 1111","method":"sms","user":"/user/11"}]})");
  EXPECT_EQ((*created->Escalations)[2]->ContactGroupCID, "/contact_group/" + std::to_string(target));

  // Only the name is sent. Keys missing from the body have to be filled from the stored group
  // before it is saved.
  auto renamed = Save(R"({"name":"ops2"})", cid);
  ASSERT_TRUE(renamed) << renamed.error().Text();
  auto a = created->ToJSON(), b = renamed->ToJSON();
  // The name and the time of change are expected to differ, so both are taken out; a difference in
  // any other key then shows up in the written text.
  a.erase("name"), b.erase("name"), a.erase("_last_modified"), b.erase("_last_modified");
  EXPECT_EQ(json::Write(a), json::Write(b));
  // The total matters as much as the active count: deactivating the old row and inserting a new
  // one would give "1/2".
  EXPECT_EQ(Count("contact_group_custom_contacts", id), "1/1");  // saved again, not added
  EXPECT_EQ(Count("contact_group_users", id), "1/1");

  // An empty external list drops the external contacts and leaves the users.
  auto noExternal = Save(R"({"contacts":{"external":[]}})", cid);
  ASSERT_TRUE(noExternal) << noExternal.error().Text();
  EXPECT_TRUE(noExternal->Contacts->External->empty());
  // The body had "contacts" but no "users" key, so the merge works per list: an empty list clears,
  // an absent one keeps what is stored.
  EXPECT_EQ(noExternal->Contacts->Users->size(), 1u);

  // A stored sms contact whose user lost the number fails a save that carries only a name.
  Exec("DELETE FROM user_contact_info WHERE user_id = 11");
  // The stored contact comes back through the merge and is checked again like a sent one. With the
  // user's number gone there is nothing to show, so the message ends right after "sms: ".
  auto stale = Save(R"({"name":"ops3"})", cid);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Msg, "invalid contact_group user contact_info sms: ");

  // A "_cid" the account does not have merges nothing and inserts.
  auto elsewhere = Save(R"({"name":"new"})", "/contact_group/999999");
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  EXPECT_NE(elsewhere->CID, "/contact_group/999999");
}

TEST_F(ServiceTest, AssemblyShowsFiveSlotsZerosAndTheLatestEscalationPerSeverity) {
  const auto g = AddGroup("bare");
  // Severities 0 and 6 fall outside the five slots and must be dropped without disturbing the
  // rest. Severity 2 lands at index 1, and its NULL target is shown as group 0.
  Exec(fmt::format("UPDATE contact_groups SET reminders = NULL, tags = NULL WHERE contact_group_id = {0};"
                   "INSERT INTO contact_group_escalations (contact_group_id, escalation_contact_group_id, "
                   "escalation_seconds, priority) VALUES ({0}, NULL, 300, 0), ({0}, NULL, 300, 6), ({0}, NULL, 500, 2)",
                   g));
  auto got = svc_->GetContactGroupByID(Caller(), g);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(json::Write(got->ToJSON()["escalations"]), R"([null,{"after":500,"contact_group":"/contact_group/0"},null,null,null])");
  // NULL columns are not passed on as null: reminders become five zeros and tags, below, an empty
  // list.
  EXPECT_EQ(*got->Reminders, std::vector<std::int32_t>(5, 0));
  EXPECT_EQ(json::Write(got->ToJSON()["tags"]), "[]");
}

TEST_F(ServiceTest, AFailingSecondUserContactRollsEverythingBack) {
  // The trigger refuses only user 10, which the body lists second. By then the group, the external
  // contact and user 11 have been through their own saves, so there is work to roll back.
  Exec("CREATE FUNCTION refuse_user() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.user_id = 10 THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;"
       "CREATE TRIGGER refuse_user BEFORE INSERT ON contact_group_users FOR EACH ROW EXECUTE FUNCTION refuse_user();");
  const auto g = AddGroup("ops");
  // Counting beforehand lets the later comparison hold whatever rows the table already has.
  const std::string before = Side("SELECT count(*) FROM contact_group_custom_contacts");
  auto saved = Save(R"({"name":"renamed","contacts":{"external":[{"method":"email","contact_info":"x@example.com"}],
    "users":[{"method":"email","user":"/user/11"},{"method":"email","user":"/user/10"}]}})",
                    "/contact_group/" + std::to_string(g));
  ASSERT_FALSE(saved);
  // The message names the step that failed; the database's own text, "refused", is not part of it.
  EXPECT_EQ(saved.error().Msg, "unable to scan save contact group user contact result");
  EXPECT_EQ(Side(fmt::format("SELECT name FROM contact_groups WHERE contact_group_id = {}", g)), "ops");
  EXPECT_EQ(Side("SELECT count(*) FROM contact_group_custom_contacts"), before);
  // User 11 was accepted by the trigger, so a count of zero shows that its insert was undone too.
  EXPECT_EQ(Side("SELECT count(*) FROM contact_group_users"), "0");
}

TEST_F(ServiceTest, ACommitThatFailsIsAnsweredAsAFailure) {
  // The backend ends itself when the transaction commits.
  Exec("CREATE FUNCTION end_backend() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$;"
       "CREATE CONSTRAINT TRIGGER end_backend AFTER UPDATE ON contact_groups DEFERRABLE INITIALLY DEFERRED "
       "FOR EACH ROW WHEN (NEW.name = 'doomed') EXECUTE FUNCTION end_backend();");
  // The constraint trigger is deferred, so it runs at the commit and not at the UPDATE: the save's
  // statements go through and only the commit fails. Its condition on the name "doomed" keeps it
  // away from other updates.
  const auto g = AddGroup("ops");
  auto saved = Save(R"({"name":"doomed"})", "/contact_group/" + std::to_string(g));
  ASSERT_FALSE(saved);
  // The service must not answer with the saved record once the commit's outcome is an error, even
  // though each earlier step succeeded.
  EXPECT_EQ(saved.error().Msg, "unable to close transaction");
  EXPECT_EQ(saved.error().Status, 500);
  EXPECT_EQ(Side(fmt::format("SELECT name FROM contact_groups WHERE contact_group_id = {}", g)), "ops");
}

TEST_F(ServiceTest, ReferencesMustStayInsideTheAccount) {
  // One group is live but belongs to another account, the other belongs to this account but is
  // inactive. Together they separate the test for ownership from the test for being live.
  const auto foreign = AddGroup("foreign", kOther);
  const auto inactive = AddGroup("inactive", kAccount, false);
  auto escalation = Save(fmt::format(
      R"({{"name":"x","escalations":[{{"after":600,"contact_group":"/contact_group/{}"}},null,null,null,null]}})", foreign));
  ASSERT_FALSE(escalation);
  EXPECT_EQ(escalation.error().Msg, fmt::format("invalid contact_group escalation contact_group: /contact_group/{}", foreign));
  auto ownInactive = Save(fmt::format(
      R"({{"name":"x","escalations":[{{"after":600,"contact_group":"/contact_group/{}"}},null,null,null,null]}})", inactive));
  // An escalation only needs a target in the same account, so an inactive group is accepted here;
  // the failover check below refuses the very same group.
  EXPECT_TRUE(ownInactive) << ownInactive.error().Text();

  auto user = Save(R"({"name":"x","contacts":{"users":[{"method":"email","user":"/user/20"}]}})");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Msg, "invalid contact_group user_contact user: /user/20");

  // A failover group must be a live group of the account: a deleted one is "NotFound".
  auto failover = Save(fmt::format(
      R"({{"name":"s","group_type":"slack","contacts":{{"external":[{{"method":"slack",)"
      R"("contact_info":"{{\"channel\":\"#c\",\"team\":\"t\",\"failover_group\":\"{}\"}}"}}]}}}})",
      inactive));
  ASSERT_FALSE(failover);
  // A missing failover group is answered with 404, which keeps it apart from the 500 of a look-up
  // that could not be carried out.
  EXPECT_EQ(failover.error().Status, 404);
  EXPECT_TRUE(failover.error().Msg.starts_with("invalid contact_group external contact_info slack failover_group: "))
      << failover.error().Msg;
}

// A store whose failover look-up fails: the check answers the store's own failure.
class BrokenVerify final : public DB {
 public:
  // The returned std::unexpected converts to a Result of any value type and to a Status, so this
  // one helper can serve every override.
  static std::unexpected<errors::Error> down() { return std::unexpected(errors::New(errors::ErrDatabase, "down")); }
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context&, const sqldb::TxOptions&) override { return down(); }
  errors::Result<std::int64_t> DeactivateContactGroup(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<std::int64_t> DeactivateEscalations(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<std::int64_t> DeactivateExternalContacts(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<std::int64_t> DeactivateUserContacts(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<db::ContactGroup> GetContactGroupByID(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<GroupPage> GetContactGroups(const request::Context&, sqldb::SQLTX*, const std::optional<sqldb::QueryRequest>&) override { return down(); }
  errors::Result<std::vector<db::Escalation>> GetEscalations(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<std::vector<db::ExternalContact>> GetExternalContacts(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<std::vector<db::UserContact>> GetUserContacts(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<db::ContactGroup> SaveContactGroup(const request::Context&, sqldb::SQLTX*, const db::ContactGroup*) override { return down(); }
  errors::Result<db::Escalation> SaveEscalation(const request::Context&, sqldb::SQLTX*, const db::Escalation*) override { return down(); }
  errors::Result<db::ExternalContact> SaveExternalContact(const request::Context&, sqldb::SQLTX*, const db::ExternalContact*) override { return down(); }
  errors::Result<db::UserContact> SaveUserContact(const request::Context&, sqldb::SQLTX*, const db::UserContact*) override { return down(); }
  errors::Status VerifyContactGroup(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
  errors::Result<bool> UserInAccount(const request::Context&, sqldb::SQLTX*, std::int32_t) override { return down(); }
};

TEST(ContactGroupValidationStore, AFailingFailoverLookUpIsAServerFailure) {
  // The failover group "7" is well formed, so validation gets past the format checks and has to
  // ask the store.
  auto doc = json::ReadAll(R"({"group_type":"slack","contacts":{"external":[{"method":"slack",
    "contact_info":"{\"channel\":\"#c\",\"team\":\"t\",\"failover_group\":\"7\"}"}]}})");
  auto g = ContactGroup::FromJSON(*doc);
  ASSERT_TRUE(g);
  BrokenVerify store;
  // Passing a store is what turns the look-up on; with nullptr the failover group would not be
  // looked up and this record would not meet the failure.
  auto st = g->Validate(request::Context(), &store);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Status, 500);
  ContactGroup zero = *g;
  (*zero.Contacts->External)[0].Info = R"({"channel":"#c","team":"t","failover_group":"0"})";
  // Every method of this store fails, so a successful check proves that none of their failures was
  // met.
  EXPECT_TRUE(zero.Validate(request::Context(), &store));  // "0" is no group: no look-up
}

TEST_F(ServiceTest, SecretsStayOutOfAnswersAndLogLines) {
  // The empty account causes the refusal while the key is present, so the refused information that
  // the error shows is exactly the text that needs masking.
  auto refused = Save(R"({"name":"pd","group_type":"pagerduty","contacts":{"external":[{"method":"pagerduty",
    "contact_info":"{\"account\":\"\",\"service_key\":\"sk-very-secret\"}"}]}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().find("sk-very-secret"), std::string::npos) << refused.error().Text();
  // The same contact with an account filled in is saved, which covers the log lines of a
  // successful save as well.
  auto stored = Save(R"({"name":"pd","group_type":"pagerduty","contacts":{"external":[{"method":"pagerduty",
    "contact_info":"{\"account\":\"a\",\"service_key\":\"sk-very-secret\"}"}]}})");
  ASSERT_TRUE(stored) << stored.error().Text();
  // Finding the mask first shows that contact information did reach the log; without it, the
  // missing key could simply mean that nothing was logged.
  EXPECT_NE(log_->All().find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(log_->All().find("sk-very-secret"), std::string::npos) << log_->All();
}

TEST_F(ServiceTest, DeleteDeactivatesTheGroupAndItsRowsAgainAndAgain) {
  const auto target = AddGroup("target");
  auto created = Save(full(target));
  ASSERT_TRUE(created) << created.error().Text();
  const auto id = std::stoi(created->CID.substr(15));
  EXPECT_EQ(*svc_->DeleteContactGroup(Caller(), id), 1);
  // Deleting again still counts one group, since the row is kept and matched whether or not it is
  // active. A repeated request therefore does not look like an unknown id.
  EXPECT_EQ(*svc_->DeleteContactGroup(Caller(), id), 1);
  // "0/1" in each of the three tables means that the rows were switched off and not removed, and
  // that the second delete changed nothing about that.
  EXPECT_EQ(Count("contact_group_custom_contacts", id), "0/1");
  EXPECT_EQ(Count("contact_group_users", id), "0/1");
  EXPECT_EQ(Count("contact_group_escalations", id), "0/1");
  // A caller from another account matches no row, and this is reported as a count of 0 and not as
  // an error.
  EXPECT_EQ(*svc_->DeleteContactGroup(Caller(kOther, kStranger), id), 0);
  auto gone = svc_->GetContactGroupByID(Caller(), id);
  ASSERT_TRUE(gone);
  // Reading by id still finds the deleted group, but assembly leaves out its deactivated contacts,
  // so the list is present and empty.
  EXPECT_TRUE(gone->Contacts->External->empty());
  auto list = svc_->GetContactGroups(Caller(), "");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->List.size(), 1u);  // only the target
  // The group exists in the caller's own account, so the refusal here comes from having only the
  // read permission.
  EXPECT_EQ(svc_->DeleteContactGroup(Caller(kAccount, kUser, request::PermRead), id).error().CodeName, "Forbidden");
}

}  // namespace
}  // namespace dravik::contact_group::testing_cg
