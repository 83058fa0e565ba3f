// The check-move worker and the move itself. One worker per process claims pending moves one at a
// time, a full interval apart between batches; a move takes the check off its old agent, places
// it on an agent of the new broker and removes the move's row. A failure is recorded on the row
// with a short text.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "check/detail/bundle_steps.h"
#include "check/service.h"
#include "config/keys_checks_email.h"
#include "config/keys_sql.h"
#include "request/context_keys.h"

namespace dravik::check {

namespace {

constexpr std::string_view kMovePrefix = "/check_move/";
constexpr std::string_view kBrokerPrefix = "/broker/";

// A context with the server time-out as its deadline (30 seconds when the setting is 0), released
// when the step is over.
class StepContext {
 public:
  explicit StepContext(const request::Context& base) {
    // Both members are filled together: the context with the deadline and the function that
    // releases it.
    std::tie(ctx_, release_) = base.WithTimeout(detail::stepTimeout());
  }
  // Not copyable, so that each time-out is released by exactly one owner.
  StepContext(const StepContext&) = delete;
  StepContext& operator=(const StepContext&) = delete;
  ~StepContext() {
    if (release_) release_();
  }
  const request::Context& operator*() const { return ctx_; }

 private:
  request::Context ctx_;
  request::CancelFunc release_;
};

// limit + ceil(multiplier * limit), kept within 32 bits.
std::int32_t autoAddLimit(std::int32_t metricLimit, double multiplier) {
  // A limit of 10 with a multiplier of 0.25 gives ceil(2.5) = 3 extra and a total of 13.
  const double extra = std::ceil(multiplier * metricLimit);
  std::int64_t added = 0;
  // An infinite or NaN product adds nothing, as casting it would be undefined. The clamp keeps the
  // cast within 64 bits and leaves room to add the limit.
  if (std::isfinite(extra)) {
    added = static_cast<std::int64_t>(std::clamp(extra, -4.0e18, 4.0e18));
  }
  const std::int64_t total = std::int64_t{metricLimit} + added;
  // A limit of 2000000000 with a multiplier of 1 would total 4000000000 and is held at 2147483647.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Returns the error it was given, even when recording it fails, so the caller sees the cause of
// the failed move. The move is changed in place.
errors::Error Service::processError(const request::Context& ctx, CheckMove& move, const errors::Error& err,
                                    std::string_view text) {
  // Taken before the move changes, so these log records show the state in which it failed.
  const logger::Data data{{"procedure", "ProcessCheckMove"}, {"check_move", move.ToJSON()}};
  log_->Write(ctx, logger::LvlError, err, &data, std::string(text));
  move.Error = std::string(text);
  move.Status = "Error";
  auto row = checkMoveToDB(move);
  if (!row) {
    log_->Write(ctx, logger::LvlError, row.error(), &data, "unable to generate check move record to update error status");
    return err;
  }
  // A fresh deadline, since the failure being recorded may itself be a step that ran out of time.
  StepContext step(ctx);
  if (auto saved = db_->SaveCheckMove(*step, nullptr, &*row); !saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to update check move error status");
  }
  return err;
}

// The move is taken by value: the error and status set on failure reach the row and the log here,
// not the caller's copy.
errors::Status Service::ProcessCheckMove(const request::Context& ctx, CheckMove move) {
  if (!config::CheckProcessMoves()) {
    return std::unexpected(errors::New(errors::ErrConfiguration, "service not configured to process check moves"));
  }
  if (!db_) return std::unexpected(errors::New(errors::ErrDatabase, "database connection not initialized"));
  {
    const logger::Data data{{"procedure", "ProcessCheckMove"}, {"check_move", move.ToJSON()}};
    log_->Write(ctx, logger::LvlDebug, {}, &data, "processing check move");
  }
  // Every failure is recorded in the context of that moment: before the account is known the
  // record cannot be stored, and the row stays "in progress".
  request::Context base = ctx;
  auto failed = [&](const errors::Error& err, std::string_view text) -> errors::Status {
    return std::unexpected(processError(base, move, err, text));
  };
  auto result = [&]() -> errors::Status {
    // A missing or zero CheckID falls back on the id in CID.
    std::int32_t checkID = move.CheckID.value_or(0);
    if (checkID == 0) {
      auto id = idAfter(move.CID, kMovePrefix);
      if (!id) return failed(errors::Validation("check_move", "cid", move.CID), "invalid check move");
      checkID = *id;
    }

    std::optional<StepContext> step;
    // Each emplace releases the previous time-out and starts a new one, so the steps do not share
    // a single deadline.
    step.emplace(base);
    auto account = db_->GetAccountInfo(**step, nullptr, 0, checkID);
    if (!account) return failed(account.error(), "unable to get account information");
    const std::int32_t limit = autoAddLimit(
        account->MetricLimit, account->AutoAddMultiplier.value_or(config::CheckAutoAddMultiplier()));

    // From here on the calls run as the account and its owner. The failed lambda reads base by
    // reference, so later failures are stored under that account too. The step must be renewed
    // afterwards because the old one was derived from the context without these ids.
    base = ctx.WithValue<request::IDValue>(request::CtxKeyAccountID, account->AccountID)
               .WithValue<request::IDValue>(request::CtxKeyUserID, account->AccountOwner);
    step.emplace(base);

    auto check = db_->GetCheckBundleCheckByID(**step, nullptr, checkID);
    if (!check) return failed(check.error(), "unable to get check");
    auto brokers = db_->GetBrokersInCheckBundle(**step, nullptr, check->CheckBundleID);
    if (!brokers) return failed(brokers.error(), "unable to get brokers");

    if (!move.NewBrokerCID) {
      return failed(errors::Validation("check_move", "new_broker", "must not be null"), "missing new broker");
    }
    auto newBroker = idAfter(*move.NewBrokerCID, kBrokerPrefix);
    if (!newBroker) {
      return failed(errors::Validation("check_move", "new_broker", *move.NewBrokerCID), "invalid check move new broker");
    }
    // The list covers the whole bundle, so the move is refused when the new broker already serves
    // any check of it. This and the tests before it run before an agent is called, so a refusal
    // leaves the check where it was.
    if (std::find(brokers->begin(), brokers->end(), *newBroker) != brokers->end()) {
      return failed(errors::Validation("check_move", "new_broker",
                                       *move.NewBrokerCID + ": this check is already on the new broker"),
                    "this check is already on the new broker");
    }

    auto bundle = GetCheckBundleByID(**step, check->CheckBundleID, false, false);
    if (!bundle) return failed(bundle.error(), "unable to get check bundle");

    // The old agent's address is looked up while check still carries the old TavoID; getCheckTavo
    // below works on the same record.
    auto old = getTavoAddress(**step, check->TavoID);
    if (!old) return failed(old.error(), "error removing check from old broker");
    {
      StepContext agentStep(base);
      auto client = Vantrel(old->Address, old->CNs);
      // The old agent must let go of the check before the new one is given it; a failure here ends
      // the move before any activation.
      if (auto st = client->TavoDeleteCheck(*agentStep, check->CheckUUID, {}); !st) {
        return failed(st.error(), "unable to delete check from old broker");
      }
    }

    step.emplace(base);
    if (auto cn = getCheckTavo(**step, *check, *newBroker); !cn) {
      return failed(cn.error(), "unable to get tavo id for new broker");
    }
    // The check has to name the new broker before activateCheck receives it.
    check->TavoGroupID = *newBroker;
    step.emplace(base);
    if (auto st = activateCheck(**step, *bundle, *check, nullptr, limit, nullptr, "reactivation", {}, true, true); !st) {
      return failed(st.error(), "error moving check to new broker");
    }

    step.emplace(base);
    // The row goes last, so it is there to carry the error if an earlier step fails.
    if (auto removed = db_->DeleteCheckMove(**step, nullptr, checkID); !removed) {
      return failed(removed.error(), "unable to delete completed check move");
    }
    return {};
  }();
  // Built after the work, so it shows the error and status that processError set.
  const logger::Data data{{"procedure", "ProcessCheckMove"}, {"check_move", move.ToJSON()}};
  log_->Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &data,
              "check move processed");
  return result;
}

void Service::processCheckMoveBatch(const request::Context& ctx) {
  while (!ctx.Done()) {
    auto claimed = db_->GetPendingCheckMove(ctx, nullptr);
    if (!claimed) {
      // This text is how the store says that no move is pending, so it ends the batch without a
      // log record. Other errors are logged and end it too, leaving the next try to the following
      // round.
      if (!errors::ErrorHas(&claimed.error(), "check move not found")) {
        const logger::Data data{{"procedure", "LoadCheckMoves"}};
        log_->Write(ctx, logger::LvlError, claimed.error(), &data, "unable to get check move");
      }
      return;
    }
    auto move = checkMoveFromDB(*claimed);
    // A failed move is logged and the loop goes on to claim the next one.
    if (auto st = ProcessCheckMove(ctx, move); !st) {
      const logger::Data data{{"procedure", "LoadCheckMoves"}, {"check_move", move.ToJSON()}};
      log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to process check move");
    }
  }
}

// Every path returns a function the caller can call, even when no worker was started.
request::CancelFunc Service::LoadCheckMoves(const request::Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  if (!config::CheckProcessMoves()) return cancel;
  // The lock yields null unless the service is owned by a shared_ptr, which the thread needs to
  // keep it alive.
  auto self = weak_from_this().lock();
  if (!db_ || !self) {
    const logger::Data data{{"procedure", "LoadCheckMoves"}};
    log_->Write(ctx, logger::LvlWarn, {}, &data, "nil db, skipping check moves processing");
    return cancel;
  }
  const logger::Data data{{"procedure", "LoadCheckMoves"}};
  log_->Write(ctx, logger::LvlDebug, {}, &data, "processing check moves");

  // The thread owns the service; a stop cancels the context, which ends the wait at once and
  // makes the move in hand fail at its next store or agent call.
  struct Worker {
    std::mutex mu;
    std::jthread thread;
  };
  // Shared, so that copies of the returned function refer to the same thread and mutex.
  auto worker = std::make_shared<Worker>();
  worker->thread = std::jthread([self = std::move(self), ctx = ctx, cancel = cancel](std::stop_token stop) {
    // Covers the case where the returned function is dropped without a call: the jthread
    // destructor requests a stop, and this callback turns that into a cancelled context.
    std::stop_callback onStop(stop, cancel);
    while (!ctx.Done()) {
      // The setting is read anew each round, and a negative value counts as 0. The wait comes
      // before the first batch as well; at 0 there is none.
      const auto interval = std::max(config::DBMonitor(), std::chrono::nanoseconds::zero());
      if (interval > std::chrono::nanoseconds::zero() && !ctx.Sleep(interval)) break;
      self->processCheckMoveBatch(ctx);
    }
  });
  return [worker, cancel = cancel] {
    // Cancelling before taking the lock wakes the worker at once. The lock and the joinable test
    // let the function be called again, or from several threads: one joins, the others wait and
    // then return. It must not run on the worker thread, which cannot join itself.
    cancel();
    std::lock_guard lock(worker->mu);
    if (!worker->thread.joinable()) return;
    worker->thread.request_stop();
    worker->thread.join();
  };
}

}  // namespace dravik::check
