// Placing a check on its agent and taking it off again. The store is written first, then the agent
// is told; an agent's refusal does not undo the stored state but queues the check for a rebuild
// on that agent, and every definition or deletion sent leaves one change-log entry.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "check/service.h"
#include "sqldb/tx_guard.h"
#include "toolkit/ascii_text.h"

namespace dravik::check {

namespace {

// Stands for a deletion in the change log: it is logged as the text sent, and as the answer when
// the agent accepts.
constexpr std::string_view kDeletion = "<check/>";

// What the change log records of an agent's answer: its text and HTTP status.
struct AgentAnswer {
  std::string Text{};
  // Stays 200 when a send succeeds, because only answerOf puts in another code.
  std::int32_t Code = 200;
};

// An error without a status of its own is logged as 500: status 404 stays 404, status 0 becomes
// 500.
AgentAnswer answerOf(const errors::Error& err) {
  return {.Text = err.Text(), .Code = err.Status > 0 ? static_cast<std::int32_t>(err.Status) : 500};
}

// The agent's own "does not know the check" answer, which needs no rebuild.
bool agentNotFound(const errors::Error& err) { return err.Is(errors::ErrNotFound) && err.Status == 404; }

// Logs a failure of one operation, with its procedure and the check as it is at that moment, and
// gives the failure back for returning.
class FailureLog {
 public:
  // The logger, context and check are held by reference and must outlive this object; only the
  // procedure name is copied.
  FailureLog(logger::Logger& log, const request::Context& ctx, std::string_view procedure,
             const db::CheckBundleCheck& check)
      : log_(log), ctx_(ctx), procedure_(procedure), check_(check) {}

  // The result converts to a failed Status or Result of any value type, so one call can log and
  // return. A caller that carries on after the failure casts it to void.
  std::unexpected<errors::Error> operator()(const errors::Error& err, std::string_view message,
                                            unsigned level = logger::LvlError, logger::Data extra = {}) const {
    logger::Data fields{{"procedure", procedure_}, {"check", check_.ToJSON()}};
    fields.merge(extra);
    log_.Write(ctx_, level, err, &fields, std::string(message));
    return std::unexpected(err);
  }

 private:
  logger::Logger& log_;
  const request::Context& ctx_;
  std::string procedure_;
  const db::CheckBundleCheck& check_;
};

}  // namespace

// Prepares the filterset, definition and agent address, then writes the tags, the rows and the
// metrics, drops the cached check and last tells the agent. A failure up to and including the
// metrics is returned. From the cache step on, failures are logged and the call still succeeds, as
// the stored state stands. stored may be null, and then no bundle row is written; null metrics
// skip the metric step.
errors::Status Service::activateCheck(const request::Context& ctx, CheckBundle& bundle, db::CheckBundleCheck& check,
                                      db::CheckBundle* stored, std::int32_t autoAddLimit, const MetricMap* metrics,
                                      std::string_view changeType, const std::vector<std::string>& setMetricType,
                                      bool replaceMode, bool updateTags) {
  const FailureLog fail(*log_, ctx, "activateCheck", check);

  auto filterset = createFilterset(ctx, bundle, check.CheckID, autoAddLimit);
  if (!filterset) return fail(filterset.error(), "unable to create check filterset");
  // Set before the check is saved, so its row carries the filterset's id.
  check.CheckFilterID = filterset->Set.FiltersetID;

  // A reactivation is built in replace mode whatever the caller passed.
  if (changeType == "reactivation") replaceMode = true;
  auto definition = createCheckXML(ctx, bundle, &check, replaceMode);
  if (!definition) return fail(definition.error(), "unable to create check definition");
  // Recorded even when the definition is unchanged; the Changed flag decides only whether it is
  // sent.
  check.CurrentDefinition = definition->XML;
  if (stored) stored->CurrentDefinition = definition->XML;

  // A failed lookup ends the activation here, before the check and bundle rows are written.
  auto tavo = getTavoAddress(ctx, check.TavoID);
  if (!tavo) return fail(tavo.error(), "unable to get check broker information");

  // The first check of a new bundle becomes its parent and gives it its id.
  const std::int32_t storedBundleID = stored ? stored->CheckBundleID : 0;
  if (stored && stored->CheckBundleID == 0) {
    stored->ParentCheckID = check.CheckID;
    stored->ParentCheckUUID = check.CheckUUID;
    auto id = db_->GetNextCheckBundleID(ctx, nullptr);
    if (!id) return fail(id.error(), "unable to get next check bundle id");
    // The stored bundle, the check and the caller's bundle must all get the id now, because the
    // tags and rows below are made from them. Id 42 gives the CID "/check_bundle/42". Later checks
    // of the bundle find a non-zero id and skip this block.
    stored->CheckBundleID = *id;
    check.CheckBundleID = *id;
    bundle.CID = "/check_bundle/" + std::to_string(*id);
  }

  // Tags are written before the transaction opens, so its rollback does not take them back. A
  // failure is logged only as a warning but still ends the activation.
  if (changeType == "creation" || updateTags) {
    auto written = idb_->UpdateCheckTags(ctx, check.CheckUUID, getCheckTags(bundle, check, tavo->GroupName));
    if (!written) {
      const logger::Data fields{
          {"procedure", "activateCheck"}, {"check_id", check.CheckID}, {"check_uuid", check.CheckUUID}};
      log_->Write(ctx, logger::LvlWarn, written.error(), &fields, "unable to update check tags");
      return std::unexpected(std::move(written.error()));
    }
  }

  {
    // The block ends the transaction before updateMetrics opens its own and before the agent is
    // called.
    auto began = db_->BeginTx(ctx, {});
    if (!began) return fail(began.error(), "unable to begin database transaction");
    sqldb::TxGuard tx(std::move(*began));
    // A failure inside the transaction rolls back the check and bundle rows; a new bundle then
    // has no id again.
    auto abandon = [&](const errors::Error& err, std::string_view message) {
      (void)tx.Close(&err);
      if (stored) stored->CheckBundleID = storedBundleID;
      return fail(err, message);
    };
    // Deferred constraints are tested at the commit, so the check can be saved before the bundle
    // row whose id it carries. It also means that the commit itself can fail on them.
    if (auto st = db_->SetConstraintsDeferred(ctx, tx.Tx()); !st) {
      return abandon(st.error(), "unable to set database constraints");
    }
    auto saved = db_->SaveCheckBundleCheck(ctx, tx.Tx(), &check);
    if (!saved) return abandon(saved.error(), "unable to save check");
    // The saved row replaces the caller's check, so the steps below work on what the store gave
    // back.
    check = std::move(*saved);
    // Only the parent check saves the bundle row: with parent 10, activating check 10 writes it
    // and activating check 11 does not. The pending status is set on a copy, so a failed save
    // leaves the stored bundle as it was.
    if (stored && stored->ParentCheckID == check.CheckID) {
      db::CheckBundle pending = *stored;
      pending.Status = "pending";
      auto savedBundle = db_->SaveCheckBundle(ctx, tx.Tx(), &pending);
      if (!savedBundle) return abandon(savedBundle.error(), "unable to save check bundle");
      *stored = std::move(*savedBundle);
    }
    // A commit that fails rolled everything back: nothing may go to the agent for rows that are
    // not there.
    if (auto st = tx.Close(nullptr); !st) {
      // The transaction is closed already, so the id is put back here and not through abandon,
      // which would close it again.
      if (stored) stored->CheckBundleID = storedBundleID;
      return fail(st.error(), "unable to close transaction");
    }
  }

  // The check is committed by now: a failure in this step is returned, but the check and bundle
  // rows stay stored.
  if (metrics) {
    std::vector<db::CheckMetric> rows;
    rows.reserve(metrics->size());
    for (const auto& [name, m] : *metrics) {
      db::CheckMetric row{.CheckUUID = check.CheckUUID, .MetricName = name, .Type = m.Type, .Active = true,
                          .Histogram = "false", .Units = m.Units};
      // A histogram is stored as a numeric metric with its histogram flag "active". Other types
      // keep their name and the flag "false".
      if (m.Type == "histogram") {
        row.Type = "numeric";
        row.Histogram = "active";
      }
      rows.push_back(std::move(row));
    }
    if (auto st = updateMetrics(ctx, check, rows, setMetricType); !st) {
      return fail(st.error(), "unable to update check metrics");
    }
  }

  // Dropped after the commits, since an entry removed earlier could be filled again from the old
  // row. A failed delete costs a warning, not the activation.
  if (mc_) {
    if (auto st = mc_->Delete(ctx, cache::KeyGetCurrentCheck(check.CheckUUID)); !st) {
      (void)fail(st.error(), "unable to invalidate check cache", logger::LvlWarn);
    }
  }

  auto agent = Vantrel(tavo->Address, tavo->CNs);
  // Runs outside any transaction, as both are closed by now. The agent's error is logged here only
  // if the queueing fails too; the callers have already logged it once.
  auto rebuild = [&](const errors::Error& cause, std::string_view causeField) {
    auto queued = db_->ReconstituteTavoCheck(ctx, nullptr, tavo->CN, check.CheckID);
    if (!queued) {
      (void)fail(queued.error(), "unable to submit broker check to reconstitute queue", logger::LvlError,
                 {{"tavo_cn", tavo->CN}, {std::string(causeField), cause.Text()}});
    }
  };

  // The filterset goes first, because the check refers to it by id. Filterset 7 is sent under the
  // name "filterset_7".
  if (filterset->Changed) {
    const std::string name = "filterset_" + std::to_string(filterset->Set.FiltersetID);
    auto sent = agent->TavoSubmitFilter(ctx, name, std::string(kAgentXMLDeclaration) + filterset->Set.XML, {});
    // A sequencing error is passed over with no log line and no rebuild. After any other failure
    // the rebuild is queued and the definition is still sent.
    if (!sent && !errors::ErrorHas(&sent.error(), "sequencing error")) {
      (void)fail(sent.error(), "unable to submit check filterset to broker", logger::LvlWarn);
      rebuild(sent.error(), "filterset_error");
    }
  }

  // An unchanged definition is not sent and leaves no change-log entry.
  if (definition->Changed) {
    const std::string text = std::string(kAgentXMLDeclaration) + definition->XML;
    AgentAnswer answer;
    auto sent = agent->TavoSubmitCheck(ctx, check.CheckUUID, text, {});
    if (sent) {
      answer.Text = sent->CheckXML;
    } else {
      answer = answerOf(sent.error());
      // A not-found answer is neither reported nor queued, yet its text and code still go into the
      // change log below.
      if (!agentNotFound(sent.error())) {
        (void)fail(sent.error(), "unable to submit check to broker");
        rebuild(sent.error(), "check_error");
      }
    }
    // Written for accepted and refused definitions alike; the text includes the XML declaration,
    // exactly as sent.
    const db::LogCheckChangeInfo entry{.CheckID = check.CheckID, .SendXML = text, .ResponseXML = answer.Text,
                                       .ResponseCode = answer.Code, .ChangeType = std::string(changeType)};
    if (auto logged = db_->LogCheckChange(ctx, nullptr, entry); !logged) {
      (void)fail(logged.error(), "unable to log check configuration changes");
    }
  }
  return {};
}

// Units and metrics share one transaction, so a failure in either leaves neither stored. The rows
// name the check by its UUID, which is why activateCheck calls this after the check is committed.
errors::Status Service::updateMetrics(const request::Context& ctx, const db::CheckBundleCheck& check,
                                      std::vector<db::CheckMetric>& metrics,
                                      const std::vector<std::string>& setMetricType) {
  const FailureLog fail(*log_, ctx, "updateMetrics", check);
  auto began = db_->BeginTx(ctx, {});
  if (!began) return fail(began.error(), "unable to begin metric database transaction");
  sqldb::TxGuard tx(std::move(*began));

  std::vector<db::MetricUnit> units;
  for (const auto& m : metrics) {
    // Units that are unset or blank are left out. Others go in untrimmed and repeats are kept:
    // "ms", "  " and "ms" give two rows, both "ms".
    if (m.Units && !toolkit::TrimSpace(*m.Units).empty()) units.push_back({.Units = *m.Units, .AccountID = check.AccountID});
  }
  if (auto st = db_->SaveMetricUnits(ctx, tx.Tx(), &units); !st) {
    json::Value names = json::Value::array();
    for (const auto& u : units) names.push_back(u.Units);
    (void)tx.Close(&st.error());
    return fail(st.error(), "unable to register metric units", logger::LvlError, {{"units", std::move(names)}});
  }
  if (auto st = db_->SaveCheckMetrics(ctx, tx.Tx(), metrics, setMetricType, true); !st) {
    json::Value rows = json::Value::array();
    for (const auto& m : metrics) rows.push_back(m.ToJSON());
    (void)tx.Close(&st.error());
    return fail(st.error(), "unable to save check metrics", logger::LvlError, {{"metrics", std::move(rows)}});
  }
  // The metrics are the activation's to report: a commit that did not happen is a failure.
  if (auto st = tx.Close(nullptr); !st) return fail(st.error(), "unable to close metric transaction");
  return {};
}

// Takes the check out of the store, commits, and only then asks the agent to delete it. Once the
// agent's address is known the call succeeds whatever the agent answers, since a refusal is
// handled by a queued rebuild.
errors::Status Service::deactivateCheck(const request::Context& ctx, db::CheckBundleCheck& check,
                                        std::vector<std::int32_t>& groupsAffected) {
  // Emptied before the first test, so an early return leaves no groups from a previous call.
  groupsAffected.clear();
  // Refused before the check's status is touched or a transaction opened; an id below 1 names no
  // row.
  if (check.CheckID < 1) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to deactivate check: no check_id"));
  }
  const FailureLog fail(*log_, ctx, "deactivateCheck", check);
  check.Status = "inactive";

  {
    auto began = db_->BeginTx(ctx, {});
    if (!began) return fail(began.error(), "unable to begin deactivate check database transaction");
    sqldb::TxGuard tx(std::move(*began));
    auto abandon = [&](const errors::Error& err, std::string_view message) {
      (void)tx.Close(&err);
      return fail(err, message);
    };
    // Rulesets, metrics and the check itself go in one transaction: a failure in any step keeps
    // all three.
    auto removed = db_->DeleteEventCriteria(ctx, tx.Tx(), check.CheckUUID);
    if (!removed) return abandon(removed.error(), "unable to delete check rulesets");
    // Taken from the deletion's own answer, since the rulesets can no longer be looked up once
    // they are gone.
    groupsAffected = removed->Groups;
    if (auto st = db_->DeleteAllCheckMetrics(ctx, tx.Tx(), check.CheckUUID); !st) {
      return abandon(st.error(), "unable to delete check metrics");
    }
    if (auto st = db_->DeactivateCheckBundleCheck(ctx, tx.Tx(), check); !st) {
      return abandon(st.error(), "unable to deactivate check bundle check");
    }
    // The agent is asked only for a check that is stored inactive.
    if (auto st = tx.Close(nullptr); !st) return fail(st.error(), "unable to close deactivate check transaction");
  }

  auto tavo = getTavoAddress(ctx, check.TavoID);
  if (!tavo) {
    // An agent that is gone or inactive no longer runs the check.
    if (errors::ErrorHas(&tavo.error(), "tavo not found") || errors::ErrorHas(&tavo.error(), "broker is not active")) {
      // Nothing was sent, so this counts as success without a change-log entry.
      return {};
    }
    // The check is already stored inactive here; the error tells the caller that its agent could
    // not be looked up.
    return fail(tavo.error(), "unable to get check tavo host");
  }

  // Starts as the answer of an accepted deletion, "<check/>" with code 200; a failure below
  // replaces both.
  AgentAnswer answer{.Text = std::string(kDeletion)};
  auto deleted = Vantrel(tavo->Address, tavo->CNs)->TavoDeleteCheck(ctx, check.CheckUUID, {});
  if (!deleted) {
    answer = answerOf(deleted.error());
    // An agent that does not know the check has nothing left to delete. After any other failure it
    // may still run the check, so a rebuild is queued.
    if (!agentNotFound(deleted.error())) {
      (void)fail(deleted.error(), "unable to delete check on tavo");
      if (auto queued = db_->ReconstituteTavoCheck(ctx, nullptr, tavo->CN, check.CheckID); !queued) {
        (void)fail(queued.error(), "unable to submit broker to reconstitute queue", logger::LvlError,
                   {{"tavo_cn", tavo->CN}, {"check_error", deleted.error().Text()}});
      }
    }
  }
  // The answer is logged whether the agent agreed or refused, and a failure to log it does not
  // fail the call.
  const db::LogCheckChangeInfo entry{.CheckID = check.CheckID, .SendXML = std::string(kDeletion),
                                     .ResponseXML = answer.Text, .ResponseCode = answer.Code,
                                     .ChangeType = "deactivation"};
  if (auto logged = db_->LogCheckChange(ctx, nullptr, entry); !logged) {
    (void)fail(logged.error(), "unable to log check configuration changes");
  }
  // The cached copy goes after the commit, so the next read finds the inactive row.
  if (mc_) {
    if (auto st = mc_->Delete(ctx, cache::KeyGetCurrentCheck(check.CheckUUID)); !st) {
      (void)fail(st.error(), "unable to invalidate check cache", logger::LvlWarn);
    }
  }
  return {};
}

}  // namespace dravik::check
