// The contact group store against the real PostgreSQL: the group's save rules and the identity
// rules of the three tables beneath it.
#include <gtest/gtest.h>

#include "contact_group/db/contact_group_db.h"
#include "contact_group/fixture.h"
#include "sqldb/tx_guard.h"

namespace dravik::contact_group::testing_cg {
namespace {

// Runs the contact group store's saves, reads and deactivations against real rows. The tests write
// through store_, then check either the record it returns or the row itself, read with plain SQL
// through Side. Exec and AddGroup put rows into states the saves are then expected to repair, keep
// or ignore. The last test sends equal lists down two save paths into two groups and compares what
// is stored after each step, so rows left by one step are the starting point of the next.
class StoreTest : public ContactGroupTest {};

TEST_F(StoreTest, SaveInsertsUnknownIdsUpdatesAndReactivatesAndNullsTheForeignColumns) {
  auto ctx = Caller();
  // No row has this id, so the save takes it as a new group and the database assigns the number.
  // The caller has to use the returned id.
  db::ContactGroup fresh{.ContactGroupID = 4242, .Name = "ops"};
  auto inserted = store_->SaveContactGroup(ctx, nullptr, &fresh);
  ASSERT_TRUE(inserted) << inserted.error().Text();
  EXPECT_NE(inserted->ContactGroupID, 4242);
  EXPECT_EQ(inserted->GroupType, "normal");
  // Fields left unset come back filled: five zero reminders, an empty JSON object for the formats
  // and the type "normal".
  EXPECT_EQ(*inserted->Reminders, std::vector<std::int32_t>(5, 0));
  EXPECT_EQ(inserted->AlertFormats, "{}");
  const auto id = inserted->ContactGroupID;

  // Changes columns behind the store's back, so the next save has something to reset and something
  // to keep. The doubled braces are fmt's escape; the SQL receives {"a":1}.
  Exec(fmt::format("UPDATE contact_groups SET active = false, parent_contact_group_id = 7, rotation = now(), "
                   "silence_until = now(), group_type = 'oncall', agg_window = 60, alert_formats = '{{\"a\":1}}' "
                   "WHERE contact_group_id = {}",
                   id));
  // Only the id is set. An unset Name or AggWindow leaves the stored value alone, while the type
  // falls back to "normal" even though the row says 'oncall'.
  db::ContactGroup update{.ContactGroupID = id};
  auto updated = store_->SaveContactGroup(ctx, nullptr, &update);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->ContactGroupID, id);
  EXPECT_EQ(updated->Name, "ops");       // kept
  EXPECT_EQ(updated->AggWindow, 60);     // kept
  EXPECT_EQ(updated->GroupType, "normal");  // never kept
  // concat_ws skips NULLs, so the three nulled columns leave no gap: the fields left are active,
  // alert_formats and last_modified_by. Had parent_contact_group_id stayed 7, the text would read
  // "t,7,{},10".
  EXPECT_EQ(Side(fmt::format("SELECT concat_ws(',', active, parent_contact_group_id, rotation, silence_until, "
                             "alert_formats, last_modified_by) FROM contact_groups WHERE contact_group_id = {}",
                             id)),
            "t,{},10");
  // The list holds active groups only, so finding the one item also shows that the save
  // reactivated it.
  auto page = store_->GetContactGroups(ctx, nullptr, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Items.size(), 1u);

  // An empty name is not an unset one: unset keeps the stored name, as above, while a set empty
  // string is refused, on an update too.
  db::ContactGroup emptyName{.ContactGroupID = id, .Name = ""};
  EXPECT_EQ(store_->SaveContactGroup(ctx, nullptr, &emptyName).error().Msg,
            "invalid contact_group name: name must not be null or empty");
  // Four entries where the stored default has five; the message prints the list it refused.
  db::ContactGroup shortReminders{.Name = "x", .Reminders = std::vector<std::int32_t>(4, 0)};
  EXPECT_EQ(store_->SaveContactGroup(ctx, nullptr, &shortReminders).error().Msg,
            "invalid contact_group reminders length: [0 0 0 0]");
  // The message prints the refused text as decimal byte values, and 123 is the opening brace.
  // Matching just the first byte keeps the check independent of the rest.
  db::ContactGroup badFormats{.Name = "x", .AlertFormats = R"({"long_message":1})"};
  EXPECT_TRUE(store_->SaveContactGroup(ctx, nullptr, &badFormats).error().Msg.starts_with(
      "invalid contact_group alert_formats: [123 "));
}

TEST_F(StoreTest, ReadsAreLimitedToTheAccountAndListsToActiveGroups) {
  const auto own = AddGroup("own");
  const auto gone = AddGroup("gone", kAccount, false);
  const auto foreign = AddGroup("foreign", kOther);
  auto ctx = Caller();
  // A read by id still finds an inactive group, but VerifyContactGroup treats it as not found.
  // Code that needs a usable group must verify it, not merely read it.
  EXPECT_TRUE(store_->GetContactGroupByID(ctx, nullptr, gone));
  EXPECT_EQ(store_->GetContactGroupByID(ctx, nullptr, foreign).error().Msg, "contact group not found");
  EXPECT_TRUE(store_->VerifyContactGroup(ctx, nullptr, own));
  EXPECT_EQ(store_->VerifyContactGroup(ctx, nullptr, gone).error().Msg, "contact group not found");
  EXPECT_EQ(store_->VerifyContactGroup(ctx, nullptr, foreign).error().CodeName, "NotFound");
  // A group of another account is no error here: the statement matches no row and the count is 0.
  EXPECT_EQ(*store_->DeactivateContactGroup(ctx, nullptr, foreign), 0);
  EXPECT_EQ(*store_->DeactivateExternalContacts(ctx, nullptr, foreign), 0);
  // The count is of rows matched, not of rows changed, since this group was already inactive.
  EXPECT_EQ(*store_->DeactivateContactGroup(ctx, nullptr, gone), 1);

  // Together with "own" this makes 21 active groups in the account; "gone" is inactive and
  // "foreign" belongs elsewhere, so neither counts.
  for (int i = 0; i < 20; ++i) AddGroup("g" + std::to_string(i));
  // A request for a single row reports More as false although 20 other groups remain, whereas
  // size=20 leaves one over and reports it.
  auto one = store_->GetContactGroups(ctx, nullptr, *sqldb::ParseQueryRequest("size=1"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Items.size(), 1u);
  EXPECT_FALSE(one->More);
  auto twenty = store_->GetContactGroups(ctx, nullptr, *sqldb::ParseQueryRequest("size=20"));
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->Items.size(), 20u);
  EXPECT_TRUE(twenty->More);
}

TEST_F(StoreTest, RowsBeneathAGroupKeepTheirIdentity) {
  auto ctx = Caller();
  const auto g = AddGroup("ops");
  db::ExternalContact mail{.ContactGroupID = g, .ContactMethod = "email", .ContactInfo = "a@example.com"};
  auto first = store_->SaveExternalContact(ctx, nullptr, &mail);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(*store_->DeactivateExternalContacts(ctx, nullptr, g), 1);
  // Method and information together identify a contact within its group, so saving the same pair
  // after a deactivation revives the old row under its old id.
  auto again = store_->SaveExternalContact(ctx, nullptr, &mail);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CustomContactID, first->CustomContactID);
  EXPECT_TRUE(again->Active);
  // ContactInfo is unset, so there is nothing to match on and each save inserts: two rows here
  // plus the mail row make three.
  db::ExternalContact blank{.ContactGroupID = g, .ContactMethod = "http"};
  ASSERT_TRUE(store_->SaveExternalContact(ctx, nullptr, &blank));
  ASSERT_TRUE(store_->SaveExternalContact(ctx, nullptr, &blank));
  EXPECT_EQ(store_->GetExternalContacts(ctx, nullptr, g)->size(), 3u);  // empty information never matches

  db::Escalation p3{.ContactGroupID = g, .EscalationContactGroupID = g, .EscalationSeconds = 300, .Priority = 3};
  ASSERT_TRUE(store_->SaveEscalation(ctx, nullptr, &p3));
  // A second row of the same priority, dated one second ahead so that it is certain to be the
  // latest.
  Exec(fmt::format("INSERT INTO contact_group_escalations (contact_group_id, escalation_contact_group_id, "
                   "escalation_seconds, priority, last_modified_on) VALUES ({0}, {0}, 400, 3, now() + interval '1 s')",
                   g));
  p3.EscalationSeconds = 900;
  auto saved = store_->SaveEscalation(ctx, nullptr, &p3);  // updates the latest of priority 3
  ASSERT_TRUE(saved) << saved.error().Text();
  // The row with 400 became 900 and the older one kept its 300. A save that inserted, or that
  // picked the older row, would give another list.
  EXPECT_EQ(Side(fmt::format("SELECT string_agg(escalation_seconds::text, ',' ORDER BY escalation_seconds) "
                             "FROM contact_group_escalations WHERE contact_group_id = {}",
                             g)),
            "300,900");
  // One second under the limit; the 300 saved above is the lowest value accepted.
  db::Escalation tooSoon{.ContactGroupID = g, .EscalationContactGroupID = g, .EscalationSeconds = 299, .Priority = 1};
  EXPECT_EQ(store_->SaveEscalation(ctx, nullptr, &tooSoon).error().Msg,
            "invalid contact_group escalation escalation_seconds, must be at least 300: 299");

  // The first element spells out std::pair because the bare braces after it cannot fix the list's
  // element type.
  for (auto [user, method] : {std::pair{kColleague, "email"}, {kColleague, "sms"}, {kUser, "sms"}, {99, "email"}}) {
    db::UserContact c{.ContactGroupID = g, .UserID = user, .ContactMethod = method};
    ASSERT_TRUE(store_->SaveUserContact(ctx, nullptr, &c));
  }
  auto users = store_->GetUserContacts(ctx, nullptr, g);
  ASSERT_TRUE(users);
  std::vector<std::string> shown;
  // User 99 is saved without complaint but missing from the read. User 10 has no number for sms
  // and is still listed, with its information unset.
  for (const auto& u : *users) shown.push_back(fmt::format("{} {} {}", u.UserID, u.ContactMethod, u.ContactInfo.value_or("-")));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"10 sms -", "11 email u11@example.com", "11 sms +1 555 000 1111"}));
  // Methods are compared with their case, so "Email" is refused where "email" was stored.
  db::UserContact capital{.ContactGroupID = g, .UserID = kUser, .ContactMethod = "Email"};
  EXPECT_EQ(store_->SaveUserContact(ctx, nullptr, &capital).error().Msg,
            "invalid contact_group user_contact contact_method: Email");
}

// The statement that writes a whole list stores what the single-row saves store one after another:
// the same rows, active flags and values, for duplicates within one list, information left empty,
// rows deactivated before and a priority given twice, and the same answer for a refused row, with
// the rows before it written.
TEST_F(StoreTest, ListsAreStoredAsRowByRowSavesStoreThem) {
  auto ctx = Caller();
  const auto byRow = AddGroup("row by row");
  const auto atOnce = AddGroup("at once");
  const auto target = AddGroup("target");
  auto external = [](std::int32_t g, std::vector<std::pair<std::string, std::string>> list) {
    std::vector<db::ExternalContact> rows;
    for (auto& [method, info] : list) {
      // The information is set here even when it is "", unlike the unset field in the test above;
      // neither form may match an earlier row.
      rows.push_back({.ContactGroupID = g, .ContactMethod = method, .ContactInfo = info});
    }
    return rows;
  };
  auto users = [](std::int32_t g, std::vector<std::pair<std::int32_t, std::string>> list) {
    std::vector<db::UserContact> rows;
    for (auto& [user, method] : list) rows.push_back({.ContactGroupID = g, .UserID = user, .ContactMethod = method});
    return rows;
  };
  auto escalations = [target](std::int32_t g, std::vector<std::pair<std::int32_t, std::int32_t>> list) {
    std::vector<db::Escalation> rows;
    for (auto [priority, seconds] : list) {
      rows.push_back({.ContactGroupID = g, .EscalationContactGroupID = target, .EscalationSeconds = seconds,
                      .Priority = priority});
    }
    return rows;
  };
  // A group's rows as stored, in the order the database numbered or placed them.
  auto stored = [&](std::int32_t g) {
    // Contacts are ordered by id, so the comparison also catches a list save that numbers its rows
    // in another order. The other two kinds are ordered by value, which makes their place in the
    // table irrelevant.
    return Side(fmt::format(
        "SELECT concat_ws(' | ', "
        "(SELECT string_agg(concat_ws(':', contact_method, contact_info, active, last_modified_by), ',' "
        "ORDER BY custom_contact_id) FROM contact_group_custom_contacts WHERE contact_group_id = {0}), "
        "(SELECT string_agg(concat_ws(':', user_id, contact_method, active, last_modified_by), ',' "
        "ORDER BY user_id, contact_method, active) FROM contact_group_users WHERE contact_group_id = {0}), "
        "(SELECT string_agg(concat_ws(':', priority, escalation_seconds, active, last_modified_by), ',' "
        "ORDER BY priority, escalation_seconds, active) FROM contact_group_escalations WHERE contact_group_id = {0}))",
        g));
  };

  struct Step {
    std::vector<std::pair<std::string, std::string>> external;
    std::vector<std::pair<std::int32_t, std::string>> users;
    std::vector<std::pair<std::int32_t, std::int32_t>> escalations;
    bool deactivateFirst = true;
  };
  // The steps build on each other. The first has repeats within one list, the second mixes old
  // rows with new ones, the third only deactivates and the last saves without deactivating first.
  const Step steps[] = {
      {{{"email", "a@x"}, {"sms", "1"}, {"email", "a@x"}, {"http", ""}, {"http", ""}},
       {{kUser, "email"}, {kColleague, "sms"}, {kUser, "email"}},
       {{1, 300}, {3, 600}, {1, 900}}},
      {{{"sms", "2"}, {"email", "a@x"}, {"sms", "2"}}, {{kColleague, "sms"}, {kUser, "sms"}}, {{3, 1200}, {5, 300}}},
      {{}, {}, {}},
      {{{"sms", "1"}, {"sms", "1"}}, {{kUser, "email"}}, {{2, 300}, {2, 400}}, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    for (const bool batch : {false, true}) {
      const auto g = batch ? atOnce : byRow;
      // Deactivation and saves share one transaction, so the saves must see the rows just switched
      // off.
      auto tx = store_->BeginTx(ctx, {});
      ASSERT_TRUE(tx) << tx.error().Text();
      sqldb::TxGuard guard(std::move(*tx));
      if (step.deactivateFirst) {
        ASSERT_TRUE(store_->DeactivateExternalContacts(ctx, guard.Tx(), g));
        ASSERT_TRUE(store_->DeactivateUserContacts(ctx, guard.Tx(), g));
        ASSERT_TRUE(store_->DeactivateEscalations(ctx, guard.Tx(), g));
      }
      // A plain call through this reference is dispatched to the object's override, while a call
      // qualified with DB:: skips virtual dispatch and runs that class's own body. That is how one
      // object serves both paths.
      DB& store = *store_;
      auto e = batch ? store.SaveExternalContacts(ctx, guard.Tx(), external(g, step.external))
                     : store.DB::SaveExternalContacts(ctx, guard.Tx(), external(g, step.external));
      auto u = batch ? store.SaveUserContacts(ctx, guard.Tx(), users(g, step.users))
                     : store.DB::SaveUserContacts(ctx, guard.Tx(), users(g, step.users));
      auto s = batch ? store.SaveEscalations(ctx, guard.Tx(), escalations(g, step.escalations))
                     : store.DB::SaveEscalations(ctx, guard.Tx(), escalations(g, step.escalations));
      ASSERT_TRUE(e && u && s) << "step " << i;
      // Closing without an error has to come before stored() reads the rows, as that read is not
      // given the transaction.
      ASSERT_TRUE(guard.Close(nullptr));
    }
    EXPECT_EQ(stored(atOnce), stored(byRow)) << "step " << i;
  }
  // Worked through: sms:1 came in step 0, was switched off in steps 1 and 2 and is active again
  // after step 3. Priority 1 was given 300 and then 900, so one row with 900 remains; priority 2
  // ends at 400 the same way.
  EXPECT_EQ(stored(atOnce),
            "email:a@x:f:10,sms:1:t:10,http::f:10,http::f:10,sms:2:f:10 | "
            "10:email:t:10,10:sms:f:10,11:sms:f:10 | 1:900:f:10,2:400:t:10,3:1200:f:10,5:300:f:10");

  // A refused row: the rows before it are written, the refusal is the answer, nothing after it.
  DB& store = *store_;
  for (const bool batch : {false, true}) {
    const auto g = batch ? atOnce : byRow;
    auto rows = external(g, {{"sms", "3"}, {"Email", "b@x"}, {"sms", "4"}});
    auto refused =
        batch ? store.SaveExternalContacts(ctx, nullptr, rows) : store.DB::SaveExternalContacts(ctx, nullptr, rows);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Msg, "invalid contact_group external_contact contact_method: Email");
    // Priority 5 was accepted above and 6 is not. The row with priority 4 comes before the refusal
    // and is stored.
    auto late = escalations(g, {{4, 300}, {6, 300}});
    auto refusedEscalation =
        batch ? store.SaveEscalations(ctx, nullptr, late) : store.DB::SaveEscalations(ctx, nullptr, late);
    ASSERT_FALSE(refusedEscalation);
    EXPECT_EQ(refusedEscalation.error().Msg, "invalid contact_group escalation priority: 6");
    // The refused row is the first, so this list writes nothing.
    auto first = users(g, {{0, "sms"}});
    auto refusedUser =
        batch ? store.SaveUserContacts(ctx, nullptr, first) : store.DB::SaveUserContacts(ctx, nullptr, first);
    ASSERT_FALSE(refusedUser);
    EXPECT_EQ(refusedUser.error().Msg, "invalid contact_group user_contact user_id: 0");
  }
  EXPECT_EQ(stored(atOnce), stored(byRow));
  // Equality alone would also hold if both paths had written nothing, so the row before the
  // refusal and the one after it are looked up by name.
  EXPECT_NE(stored(atOnce).find("sms:3:t:10"), std::string::npos);
  EXPECT_EQ(stored(atOnce).find("sms:4"), std::string::npos);
}

}  // namespace
}  // namespace dravik::contact_group::testing_cg
