// An account read: the stored account with its UI base URL, contact groups, invites, usage and
// members.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/detail/service_helpers.h"
#include "account/service.h"
#include "config/keys_account.h"
#include "config/keys_auth.h"

namespace dravik::account {
namespace {

// Assembles the full view of one account for a caller with read permission. GetAccountByID loads
// the account row first, then a bundle of details in which each part carries its own result, and
// copies the parts into the answer one after another. A failed part ends the read, except for
// usage. UIBaseURL supplies the web address and uses trimSpace, whose result is a view into the
// caller's text, to tell a blank name from a real one.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string UIBaseURL(std::string_view accountURL) {
  const std::string webDomain = config::WebDomain();
  std::string_view scheme = "https://";
  // A development entry counts if it occurs anywhere in the web domain. The plain scheme it
  // selects also applies to the customer base domain form below.
  for (const auto& dev : config::AccountDevelopmentWebDomains()) {
    if (webDomain.find(dev) != std::string::npos) scheme = "http://";
  }
  const std::string_view name = trimSpace(accountURL);
  if (name.empty()) return {};
  // The customer base domain wins over the web domain. For the name "acme" it gives a host that
  // starts with acme and a dot; the web domain form puts the name in the path as /account/acme/.
  if (const std::string base = config::WebCustomerBaseDomain(); !base.empty()) {
    return fmt::format("{}{}.{}/", scheme, name, base);
  }
  if (!webDomain.empty()) return fmt::format("{}{}/account/{}/", scheme, webDomain, name);
  return {};
}

errors::Result<Account> Service::GetAccountByID(const request::Context& ctx, std::int32_t accountID) {
  auto userID = detail::CallerID(ctx);
  if (!userID) return std::unexpected(std::move(userID.error()));
  const logger::Data data{{"procedure", "GetAccountByID"}, {"account_id", accountID}};
  if (auto st = CheckPermissions(ctx, request::PermRead, accountID, *userID); !st) {
    log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to verify account permissions");
    // A refused caller gets the same answer as for an account that does not exist, so the reply
    // does not reveal that it does. The log keeps the actual cause.
    return std::unexpected(errors::New(errors::ErrNotFound, "account not found"));
  }

  auto result = [&]() -> errors::Result<Account> {
    auto stored = db_->GetAccountByID(ctx, nullptr, accountID, std::nullopt, std::nullopt, false);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "error retrieving account");
      return std::unexpected(std::move(stored.error()));
    }
    Account out = accountFromDB(*stored);
    // The field is assigned only when an address could be built; otherwise it stays as
    // accountFromDB left it.
    if (std::string url = UIBaseURL(stored->AccountURL.value_or("")); !url.empty()) out.UIBaseURL = std::move(url);

    auto details = db_->GetAccountDetails(ctx, accountID);
    auto& groups = details.ContactGroups;
    if (!groups) {
      log_->Write(ctx, logger::LvlError, groups.error(), &data, "unable to get account contact groups");
      return std::unexpected(std::move(groups.error()));
    }
    for (const auto& group : *groups) out.ContactGroups.push_back(fmt::format("/contact_group/{}", group.ContactGroupID));

    auto& invites = details.Invites;
    if (!invites) {
      log_->Write(ctx, logger::LvlError, invites.error(), &data, "unable to get account invites");
      return std::unexpected(std::move(invites.error()));
    }
    std::vector<Invite> pending;
    for (const auto& invite : *invites) pending.push_back(Invite{.Email = invite.Email, .Role = invite.RoleName});
    // Assigned even when empty. In SaveAccount an absent list means "leave the invites alone" and
    // an empty one means "remove them all", so the two must stay distinct.
    out.Invites = std::move(pending);

    // Usage is the one part a read goes on without.
    if (auto& limits = details.Limits) {
      // An account without a limits record is an expected case and goes unlogged; other failures
      // are logged, and the read continues without usage.
      out.Usage = accountUsageFromDB(*limits);
    } else if (!errors::ErrorHas(&limits.error(), "account limits not found")) {
      log_->Write(ctx, logger::LvlError, limits.error(), &data, "unable to get account usage limits");
    }

    auto& links = details.Roles;
    if (!links) {
      log_->Write(ctx, logger::LvlError, links.error(), &data, "unable to get account users");
      return std::unexpected(std::move(links.error()));
    }
    std::vector<User> members;
    for (const auto& link : *links) {
      // There is one entry per role link, so user 7 with two roles appears twice as /user/7.
      // saveMembers merges such entries again by user and role.
      members.push_back(User{.UserCID = fmt::format("/user/{}", link.UserID), .Role = link.RoleName});
    }
    out.Users = std::move(members);
    return out;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

}  // namespace dravik::account
