// Whether a new bundle repeats one the account already runs, and the "url" and "port" items in the
// form each module expects.
#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "check/activation.h"
#include "check/bundle_rows.h"
#include "check/definition.h"
#include "check/service.h"
#include "config/keys_checks_email.h"
#include "logger/log.h"
#include "toolkit/ascii_text.h"
#include "toolkit/url_reference.h"

namespace dravik::check {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool equalFold(std::string_view a, std::string_view b) { return toolkit::ToLowerASCII(a) == toolkit::ToLowerASCII(b); }

// The module's check-configuration parameters: exact names, and patterns naming families of keys.
class ModuleParameters {
 public:
  // Fails as a whole when one family's pattern does not compile, so a comparison never runs with a
  // family silently missing. RE2::Quiet stops RE2 from logging the bad pattern itself; the error
  // names it instead.
  static errors::Result<ModuleParameters> Of(const module::Module& mod) {
    ModuleParameters out;
    for (const auto& p : mod.CheckConfig.Parameters) {
      if (!p.IsFamily()) {
        out.names_.push_back(p.Name);
        continue;
      }
      // Held through shared_ptr because an RE2 can be neither copied nor moved, while this object
      // is moved into checkDuplicates' optional.
      auto re = std::make_shared<RE2>(p.Name, RE2::Quiet);
      if (!re->ok()) {
        return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid check parameter name regex: " + p.Name));
      }
      // The pattern's own text also counts as an exact name, so a key spelled just like the
      // pattern is accepted even where the regex would not match it.
      out.names_.push_back(p.Name);
      out.families_.push_back(std::move(re));
    }
    return out;
  }

  // PartialMatch is unanchored: a pattern without "^" or "$" accepts a key that contains a match
  // anywhere in it.
  bool Has(std::string_view key) const {
    if (contains(names_, key)) return true;
    return std::any_of(families_.begin(), families_.end(),
                       [key](const auto& re) { return RE2::PartialMatch(key, *re); });
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<RE2>> families_;
};

json::Value duplicateLogJSON(const db::DuplicateCheck& d) {
  // Only the length of the stored definition is logged, not its text.
  return {{"check_bundle_id", d.CheckBundleID}, {"display_name", d.DisplayName}, {"status", d.Status},
          {"current_definition_length", d.CurrentDefinition.size()}};
}

// Every compared item of `from` has an equal item in `to`: the same key, and values whose JSON
// texts are equal without regard to case.
bool itemsMatch(const Config& from, const Config& to, const ModuleParameters& params, std::string_view type,
                const std::vector<std::string>& dedupeParams) {
  for (const auto& item : from.Items) {
    // A difference in this item, or in a composite's "equation" below, does not make two bundles
    // different.
    if (item.Key == "reverse:secret_key") continue;
    if (item.Key == "equation" && type == "composite") continue;
    if (!params.Has(item.Key)) continue;
    // An empty dedupeParams compares every item the module declares; otherwise only the named keys
    // count. With {"url"}, two bundles that differ in "port" alone still match.
    if (!dedupeParams.empty() && !contains(dedupeParams, item.Key)) continue;
    auto other = to.Get(item.Key);
    if (!other || !equalFold(json::Write(item.Value), json::Write(*other))) return false;
  }
  return true;
}

}  // namespace

// Asks the store for candidates by account, module, target and brokers, then returns the first one
// whose configuration matches in both directions. As a side effect cb gains a configuration with
// the module's defaults once a candidate passes the name test, so the caller's bundle may come
// back changed even when no duplicate is found.
errors::Result<DuplicateBundle> Service::checkDuplicates(const request::Context& ctx, CheckBundle& cb,
                                                         std::int32_t accountID,
                                                         const std::vector<std::string>& dedupeParams) {
  if (!cb.Target || cb.Target->empty()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "no target supplied when deduplicating check"));
  }
  if (!cb.Type || cb.Type->empty()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "no module supplied for deduplicating check"));
  }
  // "display_name" is a field of the bundle, not a configuration item, so it is tested here
  // against the candidate's name and not in itemsMatch.
  const bool nameTest = contains(dedupeParams, "display_name");
  auto candidates = db_->GetDuplicateChecks(ctx, nullptr, accountID, *cb.Type, *cb.Target,
                                            cb.Brokers.value_or(std::vector<std::string>{}));
  if (!candidates) return std::unexpected(candidates.error());

  std::optional<module::Module> mod;
  std::optional<ModuleParameters> params;
  for (const auto& candidate : *candidates) {
    if (nameTest && cb.DisplayName && !equalFold(*cb.DisplayName, candidate.DisplayName)) continue;
    // The module is looked up once, for the first candidate that passes the name test. Without
    // such a candidate an unknown module raises no error here.
    if (!mod) {
      auto found = module::GetCheckModule(*cb.Type);
      if (!found) return std::unexpected(found.error());
      auto names = ModuleParameters::Of(*found);
      if (!names) return std::unexpected(names.error());
      mod = std::move(*found);
      params = std::move(*names);
    }
    if (!cb.Configuration) cb.Configuration.emplace();
    // Both sides get the module's defaults before they are compared, so a setting left out on one
    // side can equal the same default written out on the other.
    addModuleDefaults(*cb.Configuration, *mod);

    auto def = Definition::UnmarshalXML(candidate.CurrentDefinition);
    if (!def) {
      const logger::Data fields{{"procedure", "checkDuplicates"}, {"check_bundle", BundleLogJSON(cb)},
                                {"duplicate", duplicateLogJSON(candidate)}};
      log_->Write(ctx, logger::LvlWarn, def.error(), &fields, "unable to decode potential duplicate check definition");
      // One unreadable stored definition only rules out its own candidate; the search goes on with
      // the rest.
      continue;
    }
    Config theirs = def->Configuration.value_or(Config{});
    addModuleDefaults(theirs, *mod);
    // One direction is not enough. If theirs holds "url" and ours holds the same "url" plus
    // "method", the first call passes and only the second finds the extra item.
    if (itemsMatch(theirs, *cb.Configuration, *params, *cb.Type, dedupeParams) &&
        itemsMatch(*cb.Configuration, theirs, *params, *cb.Type, dedupeParams)) {
      return DuplicateBundle{.ID = candidate.CheckBundleID, .Status = candidate.Status};
    }
  }
  // A default DuplicateBundle, not an error, tells the caller that nothing matched.
  return DuplicateBundle{};
}

// Rewrites the bundle's "url" and "port" through upgradeURLAndPort. A bundle without a type or
// configuration is left alone, and a failure leaves both items as they were.
errors::Status Service::normalizeURLPort(const request::Context& ctx, CheckBundle& cb) {
  if (!cb.Type || !cb.Configuration) return {};
  auto upgraded = upgradeURLAndPort(cb.Configuration->GetString("url").value_or(""),
                                    cb.Configuration->GetString("port").value_or(""), *cb.Type);
  if (!upgraded) {
    const logger::Data fields{{"procedure", "normalizeURLPort"}, {"req", BundleLogJSON(cb)}};
    log_->Write(ctx, logger::LvlError, upgraded.error(), &fields, "unable to upgrade new url and port");
    return std::unexpected(upgraded.error());
  }
  // Empty results are not stored, so a bundle that had neither item does not gain blank ones.
  if (!upgraded->URL.empty()) cb.Configuration->Set("url", upgraded->URL);
  if (!upgraded->Port.empty()) cb.Configuration->Set("port", upgraded->Port);
  return {};
}

// Returns the pair in the module's form. Modules without a branch below still get their url parsed
// and written out again, with a lower-case scheme and "http" when none was given; their port
// passes through.
errors::Result<URLPort> Service::upgradeURLAndPort(std::string_view oldURL, std::string_view oldPort,
                                                   std::string_view moduleType) {
  URLPort out{std::string(oldURL), std::string(oldPort)};
  if (moduleType.empty()) return out;
  const auto colon = moduleType.find(':');
  // "json:nad" splits into "json" and "nad". Without a colon the position is npos, and substr then
  // takes the whole type.
  const std::string_view mod = moduleType.substr(0, colon);
  const std::string_view sub = colon == std::string_view::npos ? std::string_view() : moduleType.substr(colon + 1);

  std::string url(oldURL);
  if (url.empty() && mod == "elasticsearch") url = "http:///_nodes/_local/stats?os=true&process=true&fs=true";
  if (url.empty() && mod == "cloudwatch") url = config::CheckModuleCloudEndpoint();
  // Without a url nothing is derived, not even a default port; only the two modules above supply a
  // url of their own.
  if (url.empty()) return out;

  // A target written without a scheme ("example.com:8080/status") names its host first.
  auto parsed = url.find("://") == std::string::npos && !url.starts_with('/')
                    ? toolkit::ParseURLReference("//" + url)
                    : toolkit::ParseURLReference(url);
  // When the host-first reading fails, the text is parsed once more exactly as it was given.
  if (!parsed) parsed = toolkit::ParseURLReference(url);
  if (!parsed) {
    return std::unexpected(errors::WrapForeign({parsed.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid check bundle url: " + url));
  }
  toolkit::URLReference& u = *parsed;
  u.Scheme = toolkit::ToLowerASCII(u.Scheme);
  if (u.Scheme.empty()) u.Scheme = "http";

  std::string port(oldPort);
  if (mod == "cim") {
    if (port.empty()) port = u.Scheme == "http" ? "5988" : "5999";
  } else if (mod == "json") {
    const std::string urlPort = u.Port;
    u.Port.clear();
    if (port.empty()) {
      // The scheme is tested before the sub-type, so "json:nad" over https gets 443 and not 2609.
      if (u.Scheme == "https") {
        port = "443";
      } else if (sub == "nad") {
        port = "2609";
      } else if (sub == "riak") {
        port = "8098";
      } else if (sub == "couchdb") {
        port = "5984";
      } else if (sub == "mongodb") {
        port = "28017";
      } else {
        port = urlPort.empty() ? "81" : urlPort;
      }
    }
  } else if (mod == "resmon") {
    u.Port.clear();
    if (port.empty()) port = u.Scheme == "https" ? "443" : "81";
  } else if (mod == "http" || mod == "nginx" || mod == "cloudwatch") {
    if ((u.Scheme == "http" && u.Port == "80") || (u.Scheme == "https" && u.Port == "443")) u.Port.clear();
  } else if (mod == "elasticsearch") {
    if (port.empty()) port = "9200";
  } else if (mod == "qorvantawindowsagent") {
    // The port is copied here, not moved: the url keeps its own.
    if (port.empty()) port = u.Port;
  }
  return URLPort{toolkit::FormatURLReference(u), std::move(port)};
}

}  // namespace dravik::check
