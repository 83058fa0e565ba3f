/*
 * Small steps shared by bundle writes: choosing a deadline, merging group lists without repeats,
 * and dropping an account's cached entries. They hold no state of their own, and a cache failure
 * ends in the log instead of reaching the caller.
 */
#include "check/detail/bundle_steps.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "config/keys_service.h"

namespace dravik::check::detail {

std::chrono::nanoseconds stepTimeout() {
  const auto configured = config::ServerTimeout();
  return configured.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(30)) : configured;
}

void addGroups(std::vector<std::int32_t>& into, const std::vector<std::int32_t>& groups) {
  // The search also sees groups appended a moment ago, so repeats within the input go too: {1}
  // with {2, 1, 2} becomes {1, 2}.
  for (std::int32_t g : groups) {
    if (std::find(into.begin(), into.end(), g) == into.end()) into.push_back(g);
  }
}

void invalidateAccountCache(cache::MemcacheClient* mc, logger::Logger& log, const request::Context& ctx,
                            std::string_view procedure, std::int32_t accountID, const std::string& accountURL) {
  if (!mc) return;
  if (auto st = mc->Delete(ctx, cache::KeyAccount(accountID)); !st) {
    const logger::Data fields{{"procedure", std::string(procedure)}, {"account_id", accountID}};
    log.Write(ctx, logger::LvlWarn, st.error(), &fields, "unable to invalidate account cache");
  }
  // Runs even when the first delete failed, so one failure does not keep the other entry alive.
  if (auto st = mc->Delete(ctx, cache::KeyAccountURL(accountURL)); !st) {
    const logger::Data fields{{"procedure", std::string(procedure)}, {"account_id", accountID},
                              {"account_url", accountURL}};
    log.Write(ctx, logger::LvlWarn, st.error(), &fields, "unable to invalidate account cache");
  }
}

}  // namespace dravik::check::detail
