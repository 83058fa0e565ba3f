// Saving a bundle: complete and check it, work out on which broker groups it runs, activate one
// check per group, withdraw the checks of groups it no longer names, then store the bundle row.
// Each agent step runs under a deadline of its own, so one slow agent costs at most one time-out.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "check/activation.h"
#include "check/bundle_rows.h"
#include "check/definition.h"
#include "check/detail/bundle_lock.h"
#include "check/detail/bundle_steps.h"
#include "check/service.h"
#include "config/keys_checks_email.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "toolkit/parse_number.h"
#include "toolkit/utf8.h"
#include "toolkit/uuid.h"

namespace dravik::check {

namespace {

// The check is by byte, so a target with any character outside this set is refused. It has no
// brackets and no slash, so neither a bracketed host nor a path passes.
constexpr std::string_view kTargetAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:";
// Stands in the answer of a test run, which stores no bundle and so has no id of its own. The
// number is the largest 32-bit signed value.
constexpr std::string_view kTestBundleCID = "/check_bundle/2147483647";

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would turn it
// negative.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The limit of metrics the agents add by themselves: the account's limit and the multiplier's
// share of it, rounded up. Computed in 64 bits and handed on within the 32-bit range.
std::int32_t autoAddLimit(const db::CheckAccountInfo& account) {
  // The account's own multiplier wins over the configured one. With a limit of 100 and a
  // multiplier of 0.255, the extra is 25.5 rounded up to 26 and the result is 126.
  const double multiplier = account.AutoAddMultiplier.value_or(config::CheckAutoAddMultiplier());
  const double extra = std::ceil(multiplier * static_cast<double>(account.MetricLimit));
  // An infinite share saturates at the top. NaN compares false with 0, so it falls back to the
  // plain limit, as negative infinity does.
  if (!std::isfinite(extra)) return extra > 0 ? std::numeric_limits<std::int32_t>::max() : account.MetricLimit;
  const double total = static_cast<double>(account.MetricLimit) + extra;
  // Both bounds are tested while the total is still a double, because casting an out-of-range
  // double to an integer is undefined in C++.
  if (total >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (total <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(total);
}

// Drops blanks anywhere in the text, not just at the ends: "my host" becomes "myhost". A target of
// blanks alone becomes empty, which the save then reports as no target.
std::string cleanTarget(std::string_view target) {
  std::string out;
  for (char c : target) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Every byte in the alphabet (which is ASCII, so a character beyond it never passes), and not
// starting with "_", "-", "." or ":".
bool validTarget(std::string_view target) {
  // The empty test has to stay first, since front() on an empty view is undefined.
  if (target.empty() || target.front() == '_' || target.front() == '-' || target.front() == '.' ||
      target.front() == ':') {
    return false;
  }
  return std::all_of(target.begin(), target.end(), [](char c) { return kTargetAlphabet.find(c) != std::string_view::npos; });
}

// Tags are compared after lowering and the first occurrence keeps its place, so "Env:Prod", "b",
// "env:prod" gives "env:prod", "b".
std::vector<std::string> lowerTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    std::string lower = toolkit::ToLowerUTF8(tag);
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  }
  return out;
}

// A fresh deadline of the service time-out counted from now, derived from the request's own
// context; the newest one is the save's current context.
class Deadlines {
 public:
  // Renewing here means Current() is usable from the start.
  explicit Deadlines(request::Context request) : request_(std::move(request)) { Renew(); }
  // Older contexts are cancelled here and not in Renew(), so anything begun under an earlier
  // deadline, such as the bundle lock, is not cancelled when a later step starts.
  ~Deadlines() {
    for (auto& cancel : cancels_) cancel();
  }
  // A copy would hold the same cancel functions and run them while the original is still in use.
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // The returned reference is to current_, which the next call overwrites. Each deadline is
  // derived from the request's context and not from the previous one, so it gets the full time-out
  // unless the request itself ends sooner.
  const request::Context& Renew() {
    auto [ctx, cancel] = request_.WithTimeout(detail::stepTimeout());
    current_ = std::move(ctx);
    cancels_.push_back(std::move(cancel));
    return current_;
  }
  const request::Context& Current() const { return current_; }

 private:
  request::Context request_;
  request::Context current_;
  std::vector<request::CancelFunc> cancels_;
};

}  // namespace

errors::Result<CheckBundle> Service::SaveCheckBundle(const request::Context& reqCtx, CheckBundle cb, bool duplicate,
                                                     bool testMode, bool replaceMode,
                                                     const std::vector<std::string>& dedupeParams,
                                                     const std::vector<std::string>& setMetricType) {
  // The null argument says that the caller holds no bundle lock, so an update takes its own.
  return saveCheckBundle(reqCtx, std::move(cb), duplicate, testMode, replaceMode, dedupeParams, setMetricType, nullptr);
}

errors::Result<CheckBundle> Service::saveCheckBundle(const request::Context& reqCtx, CheckBundle cb, bool duplicate,
                                                     bool testMode, bool replaceMode,
                                                     const std::vector<std::string>& dedupeParams,
                                                     const std::vector<std::string>& setMetricType,
                                                     detail::BundleLock* held) {
  if (auto st = request::ContextHasPermissions(reqCtx, request::PermWrite); !st) return std::unexpected(st.error());
  Deadlines deadlines(reqCtx);
  // Reads cb at the moment of the call, so each log entry shows the bundle as far as it has been
  // completed by then.
  auto fields = [&cb](std::initializer_list<std::pair<const std::string, json::Value>> more = {}) {
    logger::Data data{{"procedure", "SaveCheckBundle"}, {"req", BundleLogJSON(cb)}};
    for (const auto& [k, v] : more) data[k] = v;
    return data;
  };
  auto logError = [&](unsigned level, const errors::Error& err, std::string_view message,
                      std::initializer_list<std::pair<const std::string, json::Value>> more = {}) {
    const auto data = fields(more);
    log_->Write(deadlines.Current(), level, err, &data, message);
  };
  // The work sits in a lambda called on the spot, so that every return inside it, early or late,
  // still reaches the closing log entry.
  auto result = [&]() -> errors::Result<CheckBundle> {
    // Points at the current context inside deadlines, not at a copy, so after a Renew() it refers
    // to the newer one.
    const request::Context* ctx = &deadlines.Current();
    auto accountID = request::ContextAccountID(*ctx);
    if (!accountID) {
      return std::unexpected(errors::Wrap(accountID.error(), errors::ErrForbidden, "unable to get account id from context"));
    }
    // Overwrites whatever account the request carried; the context decides whose bundle this is.
    cb.AccountID = *accountID;

    auto parsedID = bundleIDFromCID(cb.CID);
    if (!parsedID) return std::unexpected(parsedID.error());
    const std::int32_t id = *parsedID;
    // Taken before the stored bundle is merged in and before the tags are normalized, because
    // after that cb.Tags is set even when the request named none.
    const bool updateTags = cb.Tags && !cb.Tags->empty();

    // An update merges with the stored bundle as the write before it left it, and a delete waits
    // for it (or it for the delete); a test stores nothing.
    std::optional<detail::BundleLock> ownLock;
    // A lock handed in by the caller is used as it is. Otherwise ownLock holds the one taken here
    // until the lambda returns, and stays empty for a new bundle or a test.
    detail::BundleLock* lock = held;
    if (id != 0 && !testMode && lock == nullptr) {
      auto taken = detail::BundleLock::Take(reqCtx, *ctx, *db_, id);
      if (!taken) {
        logError(logger::LvlError, taken.error(), "unable to lock check bundle");
        return std::unexpected(taken.error());
      }
      lock = &ownLock.emplace(std::move(*taken));
    }

    bool reactivation = false;
    if (id != 0) {
      auto existing = GetCheckBundleByID(*ctx, id, false, false);
      if (!existing) {
        logError(logger::LvlError, existing.error(), "unable to retrieve existing check bundle");
        return std::unexpected(existing.error());
      }
      // Decided before the merge, while cb.Status still holds just what the request said. A
      // request without a status counts as asking for "active", so updating a disabled bundle
      // brings it back unless the request names another status.
      if (existing->Status != "active" && (!cb.Status || *cb.Status == "active")) {
        cb.Status = "active";
        reactivation = true;
      }
      cb.fillFromExisting(&*existing);
    }

    auto account = db_->GetAccountInfo(*ctx, nullptr, *accountID, 0);
    if (!account) {
      logError(logger::LvlError, account.error(), "unable to get account information");
      return std::unexpected(account.error());
    }
    if (!cb.Status || cb.Status->empty()) cb.Status = "active";
    // These two types may come without brokers. The list must be filled before it is parsed into
    // group ids below, and before the check that a new bundle names at least one.
    if ((cb.Type == "zelk" || cb.Type == "composite") && (!cb.Brokers || cb.Brokers->empty())) {
      if (auto st = cb.autoPopulateBrokers(*ctx, *this, *account); !st) {
        logError(logger::LvlError, st.error(), "unable to auto populate brokers");
        return std::unexpected(st.error());
      }
    }
    // From here on cb.Tags has a value, possibly an empty list.
    cb.Tags = lowerTags(cb.Tags.value_or(std::vector<std::string>{}));

    // "/broker/12" and "12" both read as group 12, and a repeated group is kept once, in the order
    // of first mention. An id below 1 or a text that is no number fails the whole save.
    std::vector<std::int32_t> requested;
    for (const auto& broker : cb.Brokers.value_or(std::vector<std::string>{})) {
      std::string rest = broker;
      constexpr std::string_view kBroker = "/broker/";
      if (auto at = rest.find(kBroker); at != std::string::npos) rest.erase(at, kBroker.size());
      auto group = toolkit::ParseDecimalInt32(rest);
      if (!group || *group < 1) return std::unexpected(errors::Validation("check_bundle", "broker", rest));
      if (std::find(requested.begin(), requested.end(), *group) == requested.end()) requested.push_back(*group);
    }

    // Runs before the duplicate search, which is given the completed cb. An update that still has
    // no target here takes its parent check's target further down.
    if (!cb.Target || cb.Target->empty()) {
      if (cb.Type == "zelk") {
        cb.Target = "q._zelk";
      } else if (cb.Type == "composite") {
        cb.Target = "composite";
      } else if (cb.Configuration) {
        if (auto target = cb.Configuration->GetString("target")) cb.Target = *target;
      }
    }

    if (id == 0 && !duplicate && !testMode) {
      if (!cb.Brokers || cb.Brokers->empty()) {
        return std::unexpected(
            errors::New(errors::ErrInvalidValue, "please include at least one broker cid in the brokers field"));
      }
      auto dup = checkDuplicates(*ctx, cb, *accountID, dedupeParams);
      if (!dup) {
        logError(logger::LvlError, dup.error(), "unable to test for check bundle duplicates");
        return std::unexpected(dup.error());
      }
      // A finished duplicate is not an error: the stored bundle is returned and nothing is saved.
      // A pending one is refused, because another request is still working on it.
      if (dup->ID > 0) {
        if (dup->Status == "pending") {
          auto err = errors::New(errors::ErrInvalidValue,
                                 "unable to save check bundle: there is a duplicate of this check bundle currently "
                                 "being processed by another request: /check_bundle/" +
                                     std::to_string(dup->ID));
          logError(logger::LvlError, err, "unable to save duplicate pending check bundle");
          return std::unexpected(std::move(err));
        }
        return GetCheckBundleByID(*ctx, dup->ID, false, false);
      }
    }

    if (auto st = verifySelectorFilterAccess(cb, *account); !st) return std::unexpected(st.error());
    if (auto st = normalizeURLPort(*ctx, cb); !st) return std::unexpected(st.error());

    // parent and withdraw point into this vector, so it must not grow or be reassigned once they
    // are set.
    std::vector<db::CheckBundleCheck> stored;
    const db::CheckBundleCheck* parent = nullptr;
    if (id != 0) {
      auto checks = db_->GetCheckBundleChecks(*ctx, nullptr, {id});
      if (!checks) {
        logError(logger::LvlError, checks.error(), "unable to get check bundle checks");
        return std::unexpected(checks.error());
      }
      stored = std::move(*checks);
      for (const auto& row : stored) {
        if (row.CheckID == cb.ParentCheckID) {
          parent = &row;
          break;
        }
      }
    }
    // In replace mode the request's configuration stands alone; otherwise the parent check's
    // current definition takes part in completing it.
    if (!replaceMode && parent) {
      if (auto st = populateConfigFromParent(cb, parent->CurrentDefinition); !st) return std::unexpected(st.error());
    }
    // The defaults come after the merges, so a timeout or period that is already set stays.
    if (!cb.Timeout) cb.Timeout = 10.0;
    if (!cb.Period) cb.Period = 60;

    // Which groups the bundle runs on, which stored checks come back and which go.
    std::vector<std::int32_t> targets;
    std::set<std::int32_t> reactivate;
    std::vector<const db::CheckBundleCheck*> withdraw;
    // Say the stored checks are on groups 1, 1, 2 and 3, the one on 2 inactive, and the request
    // names 2, 1 and 4. The first check on 1 is claimed, the second is withdrawn as surplus, 2 is
    // claimed and marked for reactivation, and 3 is withdrawn. Group 4 has no check and is
    // appended, so targets is 1, 2, 4.
    if (parent) {
      std::set<std::int32_t> claimed;
      for (const auto& row : stored) {
        const bool wanted = std::find(requested.begin(), requested.end(), row.TavoGroupID) != requested.end();
        // The order of the two tests matters: a group is claimed only if it is wanted. insert
        // reports false for a group already claimed, which sends a second check on it to the
        // withdrawal branch.
        if (wanted && claimed.insert(row.TavoGroupID).second) {
          targets.push_back(row.TavoGroupID);
          if (!row.Active) reactivate.insert(row.CheckID);
        } else if (row.Active) {
          withdraw.push_back(&row);
        }
      }
      // What is left are the groups without a stored check; the activation loop makes a new one
      // for each.
      for (std::int32_t g : requested) {
        if (!claimed.count(g)) targets.push_back(g);
      }
    } else {
      targets = requested;
    }
    if (targets.empty()) {
      auto err = errors::New(errors::ErrInvalidValue, "you must choose at least one broker");
      logError(logger::LvlWarn, err, "invalid request, no broker selected");
      return std::unexpected(std::move(err));
    }

    if (parent && (!cb.Target || cb.Target->empty())) cb.Target = parent->Target;
    // Each check gets this cleaned text as its target, and the alphabet test below is made on it
    // too.
    const std::string target = cleanTarget(cb.Target.value_or(""));
    if (target.empty()) {
      auto err = errors::New(errors::ErrInvalidValue, "you must choose at least one target");
      logError(logger::LvlWarn, err, "invalid request, no target selected");
      return std::unexpected(std::move(err));
    }
    if (!validTarget(target)) {
      auto err = errors::New(errors::ErrInvalidValue, "invalid target: " + target);
      logError(logger::LvlWarn, err, "invalid target", {{"target", target}});
      return std::unexpected(std::move(err));
    }

    if (cb.Metrics) {
      // The stable sort keeps metrics of the same name in the order the request gave them.
      std::stable_sort(cb.Metrics->begin(), cb.Metrics->end(),
                       [](const Metric& a, const Metric& b) { return a.Name < b.Name; });
    }
    auto metrics = getCheckBundleMetrics(*ctx, cb, testMode);
    if (!metrics) return std::unexpected(metrics.error());
    if (!metrics->All.empty() && cb.MetricFilters && !cb.MetricFilters->empty()) {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "cannot combine metrics and metric_filters"));
    }
    const std::int32_t autoAdd = autoAddLimit(*account);
    // Added in 64 bits and narrowed only when passed on: 40 metrics and 2 histograms count as 42
    // for one check, while the number of groups is passed separately.
    const std::int64_t perCheck =
        static_cast<std::int64_t>(metrics->All.size()) + static_cast<std::int64_t>(metrics->Histograms.size());
    auto need = checkErrorsUsageLimits(*ctx, cb, parent, *account, clamp32(static_cast<std::int64_t>(targets.size())),
                                       clamp32(perCheck), 1);
    if (!need) return std::unexpected(need.error());

    auto row = checkBundleToDB(*ctx, cb);
    if (!row) {
      logError(logger::LvlError, row.error(), "unable to convert check bundle to db format");
      return std::unexpected(row.error());
    }
    db::CheckBundle bundleRow = std::move(*row);
    bundleRow.AccountID = *accountID;
    // Activation hands back the row as it stored it, "pending"; the closing store gives the bundle
    // the status the request asked for.
    const std::string requestedStatus = bundleRow.Status;

    // A test ends in this block, before any check or bundle is stored. Only the first target group
    // is asked for metrics, and the answer is a copy of cb with its lists of stored things
    // emptied.
    if (testMode) {
      auto definition = createCheckXML(*ctx, cb, nullptr, false);
      if (!definition) return std::unexpected(definition.error());
      bundleRow.CurrentDefinition = definition->XML;
      if (auto st = loadTestMetrics(*ctx, targets.front(), definition->XML, cb); !st) {
        logError(logger::LvlError, st.error(), "unable to load test metrics from tavo");
        return std::unexpected(st.error());
      }
      updateChecksInfo(*ctx, cb, {});
      cb.MetricFilters = std::vector<std::vector<std::string>>{};
      cb.Checks = std::vector<std::string>{};
      cb.CheckUUIDs = std::vector<std::string>{};
      cb.ReverseConnectionURLs = std::vector<std::string>{};
      cb.CID = std::string(kTestBundleCID);
      cb.Status = "disabled";
      return cb;
    }

    // From here on failures are recorded instead of returned, because checks may already be
    // running on agents and the cleanup at the end has to see what was done.
    std::optional<errors::Error> checkError;
    std::vector<db::CheckBundleCheck> activated;
    std::vector<std::int32_t> groupsAffected;
    std::vector<std::int32_t> failedStored;  // checks whose activation failed after they were stored
    // Groups are handled one after the other and the first failure ends the loop, so activated
    // holds exactly the checks whose activation succeeded.
    for (std::int32_t group : targets) {
      db::CheckBundleCheck check;
      // Finds the first stored check of the group, which is the same one that claimed the group
      // above. A group with none gets a record whose CheckID is still 0, and that marks it as new
      // below.
      auto storedRow = std::find_if(stored.begin(), stored.end(),
                                    [group](const db::CheckBundleCheck& r) { return r.TavoGroupID == group; });
      if (storedRow != stored.end()) {
        check = *storedRow;
      } else {
        // A new check counts its own metrics: never below 0, whatever an update's need is.
        check = db::CheckBundleCheck{.AccountID = *accountID, .MetricsUsed = clamp32(perCheck), .Active = true,
                                     .TavoGroupID = group, .CheckModule = cb.Type.value_or(""),
                                     .CheckBundleID = bundleRow.CheckBundleID, .Status = "active",
                                     .MetricLimit = bundleRow.MetricLimit};
      }
      check.Target = target;
      if (check.CheckUUID.empty()) {
        check.CheckUUID = toolkit::NewUUID();
        if (check.CheckUUID.empty()) {
          checkError = errors::New(errors::ErrServer, "unable to generate new check UUID");
          break;
        }
      }
      std::string changeType = "modification";
      // The id is fetched before activation, so that the check already has it if activation fails
      // and the cleanup must look it up.
      if (check.CheckID == 0) {
        auto next = db_->GetNextCheckID(deadlines.Current(), nullptr);
        if (!next) {
          logError(logger::LvlError, next.error(), "unable to get next check id");
          checkError = next.error();
          break;
        }
        check.CheckID = *next;
        changeType = "creation";
      }
      // Either the whole bundle comes back, and all its target checks with it, or just this stored
      // check was inactive.
      if (reactivation || reactivate.count(check.CheckID)) {
        check.Active = true;
        check.Status = "active";
        changeType = "reactivation";
      }
      // No agent is chosen yet. A stored check that has one keeps it, so its "broker-cn:" tag is
      // not touched either.
      if (check.TavoID == 0) {
        auto cn = getCheckTavo(deadlines.Current(), check, group);
        if (!cn) {
          checkError = cn.error();
          break;
        }
        // The bundle carries the agent's name as a tag. An existing "broker-cn:" tag is replaced
        // in place, so that a change of agent does not leave the old name behind.
        if (check.CheckModule == "broker") {
          const std::string tag = "broker-cn:" + *cn;
          auto it = std::find_if(bundleRow.Tags.begin(), bundleRow.Tags.end(),
                                 [](const std::string& t) { return t.starts_with("broker-cn:"); });
          if (it != bundleRow.Tags.end()) {
            *it = tag;
          } else {
            bundleRow.Tags.push_back(tag);
          }
        }
      }
      const auto& stepCtx = deadlines.Renew();
      // The bundle row goes in by pointer and is shared by all turns: a new bundle has no id
      // before the first activation, and later checks take theirs from the row.
      if (auto st = activateCheck(stepCtx, cb, check, &bundleRow, autoAdd, &metrics->All, changeType, setMetricType,
                                  replaceMode, updateTags);
          !st) {
        logError(logger::LvlError, st.error(), "unable to activate check", {{"check", check.ToJSON()}});
        checkError = st.error();
        // The error alone does not tell whether the check was stored before the failure, so its id
        // is kept and looked up during the cleanup.
        failedStored.push_back(check.CheckID);
        break;
      }
      activated.push_back(check);
    }

    // Old checks go only after all the new ones are active, so a failed activation does not also
    // cost the bundle the checks it had.
    if (!checkError) {
      for (const auto* row : withdraw) {
        db::CheckBundleCheck check = *row;
        std::vector<std::int32_t> groups;
        auto withdrawn = deactivateCheck(deadlines.Renew(), check, groups);
        // Collected before the error test, so groups reported by a withdrawal that then failed are
        // kept as well.
        detail::addGroups(groupsAffected, groups);
        if (!withdrawn) {
          logError(logger::LvlError, withdrawn.error(), "unable to deactivate check", {{"check", check.ToJSON()}});
          checkError = withdrawn.error();
          break;
        }
      }
    }

    // Agent steps may have used up the last deadline, so the closing store starts with a fresh
    // one.
    deadlines.Renew();
    if (!checkError) {
      bundleRow.Status = requestedStatus;
      // With a lock, the row is written in the lock's own transaction and counts as saved only if
      // closing the lock succeeds too. Without one, as for a new bundle, there is no transaction
      // to pass.
      auto saved = db_->SaveCheckBundle(deadlines.Current(), lock ? lock->Tx() : nullptr, &bundleRow);
      if (saved && lock) {
        if (auto st = lock->Close(nullptr); !st) saved = std::unexpected(st.error());
      }
      if (!saved) {
        logError(logger::LvlError, saved.error(), "unable to save check bundle", {{"check_bundle", bundleRow.ToJSON()}});
        checkError = saved.error();
      }
    }
    // The result is dropped because checkError is already the answer the caller gets.
    if (checkError && lock) (void)lock->Close(&*checkError);
    if (!checkError) {
      detail::invalidateAccountCache(mc_.get(), *log_, deadlines.Current(), "SaveCheckBundle", *accountID,
                                     account->AccountURL);
    }

    if (checkError) {
      // Only a new bundle is undone. A failed update returns its error and leaves the checks
      // activated so far in place.
      if (id == 0) {
        // A check whose activation failed after its own transaction committed is withdrawn too.
        for (std::int32_t checkID : failedStored) {
          auto left = db_->GetCheckBundleCheckByID(deadlines.Current(), nullptr, checkID);
          if (left && left->Active) activated.push_back(std::move(*left));
        }
        // Errors in here are logged and the loop goes on, so one unreachable agent does not keep
        // the other checks from being withdrawn. The caller still gets the first error.
        for (auto& check : activated) {
          std::vector<std::int32_t> groups;
          if (auto undone = deactivateCheck(deadlines.Renew(), check, groups); !undone) {
            logError(logger::LvlError, undone.error(), "unable to deactivate check after error creating check bundle",
                     {{"check", check.ToJSON()}});
          }
        }
        // An id of 0 means that no activation got as far as storing the bundle, so there is no row
        // to delete.
        if (bundleRow.CheckBundleID != 0) {
          if (auto marked = db_->DeleteCheckBundle(deadlines.Renew(), nullptr, bundleRow.CheckBundleID); !marked) {
            logError(logger::LvlError, marked.error(), "unable to delete check bundle after error creating check bundle",
                     {{"check_bundle", bundleRow.ToJSON()}});
          }
        }
      }
      return std::unexpected(*checkError);
    }

    // The answer is read back from the store, so it shows what was saved and not the request as
    // completed in cb.
    auto saved = GetCheckBundleByID(deadlines.Current(), bundleRow.CheckBundleID, false, false);
    if (!saved) return std::unexpected(saved.error());
    if (!groupsAffected.empty()) saved->GroupsAffected = std::move(groupsAffected);
    return saved;
  }();
  const auto data = fields();
  // Written under the request's own context, since the step deadline may have run out by now.
  log_->Write(reqCtx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &data,
              "request processed");
  return result;
}

}  // namespace dravik::check
