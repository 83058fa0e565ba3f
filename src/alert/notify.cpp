// Inbound alert notifications: checked, stored as the account's kavu alert (read and written in one
// transaction under a lock on the account's alert id, so two notifications of one new alert store
// one row), and published on the alert exchange. After validation the outcome is told in the answer.
#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "sqldb/tx_guard.h"
#include "toolkit/parse_number.h"

namespace dravik::alert {
namespace {

// The largest value still read as seconds: 9999999999 stays as it is, while 10000000000 is divided
// down to 10000000.
constexpr std::int64_t kLargestSeconds = 9999999999;

// Times above the largest ten-digit number are taken for milliseconds.
void toSeconds(request::FieldTime& t) {
  // An absent time is left alone, and a time already in seconds passes unchanged: 1700000000000
  // becomes 1700000000, which a second call would not alter.
  if (t.Valid && t.Value > kLargestSeconds) t.Value /= 1000;
}

// Adds the error to the list and makes its status and message the answer's own. A second call
// would overwrite those two while the list kept both errors; SendNotification records at most one,
// because each failure before queueing returns at once.
void record(NotificationResponse& answer, const errors::Error& err) {
  answer.Errors.push_back(err);
  answer.StatusCode = err.Status;
  answer.StatusText = err.Msg;
}

// The prefix is optional: "/contact_group/123" and "123" both give 123. When what remains is not a
// decimal 32-bit number, the error's message carries the whole cid and its cause shows the
// remainder.
errors::Result<std::int32_t> contactGroupID(const std::string& cid) {
  std::string rest = cid;
  constexpr std::string_view kPrefix = "/contact_group/";
  if (auto at = rest.find(kPrefix); at != std::string::npos) rest.erase(at, kPrefix.size());
  if (auto id = toolkit::ParseDecimalInt32(rest)) return *id;
  return std::unexpected(errors::WrapForeign({fmt::format("not a decimal 32-bit number: \"{}\"", rest), {}},
                                             errors::ErrInvalidValue, "invalid contact group CID: " + cid));
}

// Monitor, Trigger and Alert are dereferenced unchecked, so the caller must know that all three
// are present. SendNotification calls this after Validate and after the times are brought to
// seconds.
db::KavuAlert kavuAlertOf(const Notification& n) {
  const auto& a = *n.Alert;
  db::KavuAlert out;
  out.AlertID = a.ID.Value;
  out.MonitorID = n.Monitor->ID.Value;
  out.MonitorName = n.Monitor->Name.Value;
  out.TriggerID = n.Trigger->ID.Value;
  out.TriggerName = n.Trigger->Name.Value;
  out.State = a.State.Value;
  out.StartTime = a.StartTime.Value;
  out.Severity = static_cast<std::int32_t>(a.Severity.Value);  // validated to 1..5
  // The two later times are copied only when valid, so an absent one leaves the row's field at its
  // default.
  if (a.EndTime.Valid) out.EndTime = a.EndTime.Value;
  if (a.AcknowledgedTime.Valid) out.AcknowledgedTime = a.AcknowledgedTime.Value;
  return out;
}

}  // namespace

// Permission is checked before the pointer, so a caller without PermAdmin gets the permission
// error even for a null notification. From the contact group on, a failure still comes back as a
// Result holding a value, so callers must read StatusCode and Errors to learn of it.
errors::Result<NotificationResponse> Service::SendNotification(const request::Context& ctx, const Notification* in) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermAdmin); !st) return std::unexpected(st.error());
  if (in == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid notification: null"));
  if (auto st = in->Validate(); !st) return std::unexpected(st.error());

  // The input is const, so the times are converted in a copy. This comes before the log data, the
  // answer, the row and the message are built from n, so that all of them carry seconds.
  Notification n = *in;
  toSeconds(n.Alert->StartTime);
  toSeconds(n.Alert->EndTime);
  toSeconds(n.Alert->AcknowledgedTime);
  const logger::Data done{{"procedure", "SendNotification"}, {"notification", n.ToJSON()}};
  logger::RequestProcessed processed(*log_, ctx, done);

  NotificationResponse answer;
  // Set before the first recorded failure, so an error answer also echoes the notification.
  answer.Notification = n;

  const std::string& cid = n.Alert->ContactGroupCID.Value;
  auto groupID = contactGroupID(cid);
  if (!groupID) {
    const logger::Data data{{"procedure", "SendNotification"}, {"notification", n.ToJSON()},
                            {"contact_group", n.Alert->ContactGroupCID.ToJSON()}};
    log_->Write(ctx, logger::LvlError, groupID.error(), &data, "unable to parse alert notification contact group");
    record(answer, groupID.error());
    return answer;
  }
  // Read on the store's pool before the transaction begins; a group that cannot be read ends the
  // request with no row written.
  auto group = db_->GetContactGroupInfo(ctx, nullptr, *groupID);
  if (!group) {
    const logger::Data data{{"procedure", "SendNotification"}, {"notification", n.ToJSON()},
                            {"contact_group_id", *groupID}};
    log_->Write(ctx, logger::LvlError, group.error(), &data, "unable to get alert contact group information");
    record(answer, group.error());
    return answer;
  }

  const db::KavuAlert row = kavuAlertOf(n);
  // Calling the lambda at once confines the transaction to it: the guard is closed and gone before
  // the notification is queued, so no transaction stays open while the message is published.
  auto saved = [&]() -> errors::Result<db::KavuAlert> {
    auto tx = db_->BeginTx(ctx, {});
    if (!tx) return std::unexpected(errors::Wrap(tx.error(), errors::ErrDatabase, "unable to begin transaction"));
    sqldb::TxGuard guard(std::move(*tx));
    auto stored = db_->SaveKavuAlert(ctx, guard.Tx(), &row);
    // A close failure is reported only when the save itself succeeded. After a failed save the
    // caller gets the save's own error, not the one from closing.
    if (auto closed = guard.Close(stored); stored && !closed) {
      return std::unexpected(errors::Wrap(closed.error(), errors::ErrDatabase, "unable to commit kavu alert"));
    }
    return stored;
  }();
  if (!saved) {
    const logger::Data data{{"procedure", "SendNotification"}, {"notification", n.ToJSON()},
                            {"contact_group", n.Alert->ContactGroupCID.ToJSON()}};
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save alert information");
    record(answer, saved.error());
    return answer;
  }

  // The row is already saved here, so a failed publish leaves it stored and shows only in the
  // answer.
  if (auto queued = QueueNotification(ctx, &n, &*group); !queued) record(answer, queued.error());
  return answer;
}

// Failures to get a client, format the alerts or publish are logged here, which is why
// SendNotification only records the returned error. Null arguments are refused before a client is
// asked for.
errors::Status Service::QueueNotification(const request::Context& ctx, const Notification* n,
                                          const db::ContactGroupInfo* group) {
  if (n == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid notification: null"));
  if (group == nullptr) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid contact group information: null"));
  }
  const logger::Data data{{"procedure", "QueueNotification"}, {"notification", n->ToJSON()},
                          {"contact_group", group->ToJSON()}};
  auto client = mq(ctx);
  if (!client) {
    log_->Write(ctx, logger::LvlError, client.error(), &data, "unable to connect to alerts message queue");
    return std::unexpected(client.error());
  }
  // Closes the client on each return below, whether or not the publish worked. A close failure is
  // only logged, since a destructor cannot change the returned status. It holds references to
  // client and data, so it must be declared after them: locals are destroyed in reverse order.
  struct Closer {
    MQClient& client;
    logger::Logger& log;
    const request::Context& ctx;
    const logger::Data& data;
    ~Closer() {
      if (auto closed = client.Close(); !closed) {
        log.Write(ctx, logger::LvlError, closed.error(), &data, "unable to close message queue client");
      }
    }
  } closer{**client, *log_, ctx, data};

  auto alerts = getAlertData(ctx, n, group);
  if (!alerts) {
    log_->Write(ctx, logger::LvlError, alerts.error(), &data, "unable to format alert notification alerts data");
    return std::unexpected(alerts.error());
  }
  const NotificationMessage message{.Alerts = std::move(*alerts), .AccountID = group->AccountID,
                                    .ContactGroupID = group->ContactGroupID};
  const logger::Data sent{{"procedure", "QueueNotification"}, {"notification", n->ToJSON()},
                          {"message", message.ToJSON()}};
  const std::string body = json::Write(message.ToJSON(), {.escapeHTML = true, .trailingNewline = true});
  const mq::Message msg{.Mandatory = true, .Immediate = false, .ContentType = "application/json", .Body = body};
  // The log entry gets the client's own error together with the message that was to be sent; the
  // caller gets that error wrapped as ErrMQ.
  if (auto published = (*client)->Pub(ctx, msg); !published) {
    log_->Write(ctx, logger::LvlError, published.error(), &sent, "unable to publish alert notification");
    return std::unexpected(errors::Wrap(published.error(), errors::ErrMQ, "unable to publish alert notification"));
  }
  return {};
}

}  // namespace dravik::alert
