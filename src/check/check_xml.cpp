// The check definition sent to an agent: the bundle's configuration completed against the module
// catalogue, the run's attributes, and the sequence number that tells the agent it changed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "check/definition.h"
#include "check/module/module.h"
#include "check/service.h"
#include "toolkit/ascii_text.h"
#include "toolkit/uuid.h"

namespace dravik::check {

namespace {

constexpr std::string_view kSecretKey = "reverse:secret_key";

errors::Error invalid(std::string message) { return errors::New(errors::ErrInvalidValue, std::move(message)); }

// "httptrap:kubernetes" runs "httptrap"; the analytics types keep their whole name.
std::string moduleName(const std::string& type) {
  const auto colon = type.find(':');
  if (colon == std::string::npos || type.find("googleanalytics") != std::string::npos) return type;
  return type.substr(0, colon);
}

// The text a key or value is checked as: typographic quotes made plain, white space trimmed.
std::string checkedText(std::string_view text) { return std::string(toolkit::TrimSpace(replaceSpecialQuotes(text))); }

// The module's parameters with their patterns compiled once per call, on first use.
class Parameters {
 public:
  explicit Parameters(std::vector<module::Parameter> params) : params_(std::move(params)) {
    names_.resize(params_.size());
    allowed_.resize(params_.size());
  }

  const std::vector<module::Parameter>& All() const { return params_; }

  // The exact parameter of the key, else the first family whose pattern occurs in it; none: -1.
  errors::Result<int> Find(std::string_view key) {
    for (std::size_t i = 0; i < params_.size(); ++i)
      if (!params_[i].IsFamily() && params_[i].Name == key) return static_cast<int>(i);
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (!params_[i].IsFamily()) continue;
      auto re = compiled(names_[i], params_[i].Name, "invalid check parameter name regex: ");
      if (!re) return std::unexpected(re.error());
      if (RE2::PartialMatch(key, **re)) return static_cast<int>(i);
    }
    return -1;
  }

  // Whether the value passes the parameter's allowed pattern (always, without one).
  errors::Result<bool> Allows(int index, std::string_view value) {
    const auto& p = params_[index];
    if (p.Allowed.empty()) return true;
    auto re = compiled(allowed_[index], p.Allowed, "invalid check parameter allowed regex: ");
    if (!re) return std::unexpected(re.error());
    return RE2::PartialMatch(value, **re);
  }

 private:
  static errors::Result<const RE2*> compiled(std::unique_ptr<RE2>& slot, const std::string& pattern,
                                             std::string_view failure) {
    if (!slot) {
      RE2::Options options;
      options.set_log_errors(false);
      slot = std::make_unique<RE2>(pattern, options);
    }
    if (!slot->ok()) return std::unexpected(invalid(std::string(failure) + pattern));
    return slot.get();
  }

  std::vector<module::Parameter> params_;
  std::vector<std::unique_ptr<RE2>> names_;
  std::vector<std::unique_ptr<RE2>> allowed_;
};

// The bundle's items that the module knows, with valid values, then the reverse secret key, then
// the defaults of parameters left unset.
errors::Result<Config> completeConfig(const std::optional<Config>& given, Parameters& params) {
  Config out;
  if (given) {
    for (const auto& item : given->Items) {
      const std::string key = checkedText(item.Key);
      // Our JSON writer takes every value (it writes invalid UTF-8 and non-finite numbers in
      // replacement forms), so a value in its JSON form cannot fail here.
      const std::string value = checkedText(item.Value.is_string() ? item.Value.get_ref<const std::string&>()
                                                                   : json::Write(item.Value));
      auto found = params.Find(key);
      if (!found) return std::unexpected(found.error());
      if (*found < 0) continue;
      const auto& param = params.All()[*found];
      const bool optional = param.Required == "optional";
      if (!(optional && value.empty())) {
        auto allowed = params.Allows(*found, value);
        if (!allowed) return std::unexpected(allowed.error());
        if (!*allowed) return std::unexpected(invalid("check config invalid value: " + key + ": " + value));
      }
      if (optional && value.empty()) continue;
      out.Set(item.Key, item.Value);
    }
  }

  auto secret = out.GetString(kSecretKey);
  if (!secret || secret->empty()) out.Set(kSecretKey, toolkit::NewUUID());

  for (const auto& param : params.All()) {
    auto current = out.Get(param.Name);
    if (current && !current->is_null()) continue;
    if (param.Default) {
      out.Set(param.Name, *param.Default);
    } else if (param.Required == "required") {
      return std::unexpected(invalid("check missing required config: " + param.Name));
    }
  }
  return out;
}

}  // namespace

errors::Result<CheckXML> Service::createCheckXML(const request::Context& ctx, CheckBundle& bundle,
                                                 const db::CheckBundleCheck* check, bool replaceMode) {
  const std::string type = bundle.Type.value_or("");
  if (type.empty()) return std::unexpected(invalid("unable to create check xml without check module"));
  const std::string module = moduleName(type);

  std::vector<std::string> histograms;
  if (bundle.Metrics) {
    for (const auto& m : *bundle.Metrics)
      if (m.Type == "histogram") histograms.push_back(m.Name);
  }

  // The stored definition without its sequence number, so that only a change of content counts.
  std::optional<std::string> stored;
  if (check && !check->CurrentDefinition.empty()) {
    const logger::Data fields{{"procedure", "createCheckXML"}, {"check", check->ToJSON()}};
    auto decoded = Definition::UnmarshalXML(check->CurrentDefinition);
    if (!decoded) {
      log_->Write(ctx, logger::LvlError, decoded.error(), &fields, "unable to decode existing check definition");
    } else {
      if (decoded->Attributes) decoded->Attributes->Seq.reset();
      auto encoded = decoded->MarshalXML();
      if (encoded) {
        stored = std::move(*encoded);
      } else {
        log_->Write(ctx, logger::LvlError, encoded.error(), &fields, "unable to encode existing check definition");
      }
    }
  }

  Attrib attrib;
  attrib.Name = check && check->CheckID != 0
                    ? "c_" + std::to_string(bundle.AccountID) + "_" + std::to_string(check->CheckID) + "::" + type
                    : "testcheck";
  attrib.Period = bundle.Period ? *bundle.Period * 1000 : 60000;
  if (!bundle.Target || bundle.Target->empty()) {
    return std::unexpected(invalid("check missing required attribute: target"));
  }
  attrib.Target = *bundle.Target;
  attrib.Timeout = bundle.Timeout ? 1000 * *bundle.Timeout : 10000;
  attrib.Module = module;
  attrib.Filterset = check && check->CheckFilterID != 0 ? "filterset_" + std::to_string(check->CheckFilterID)
                                                        : "allowall";

  auto catalogue = module::GetCheckModule(module);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto params = std::move(catalogue->CheckConfig.Parameters);
  params.push_back(module::Parameter{.Name = std::string(kSecretKey), .Required = "optional", .Allowed = "[a-zA-Z0-9_-]+"});
  Parameters known(std::move(params));

  auto completed = completeConfig(bundle.Configuration, known);
  if (!completed) return std::unexpected(completed.error());
  completed->Histograms = std::move(histograms);
  bundle.Configuration = *completed;

  Definition def{.Attributes = std::move(attrib), .Configuration = std::move(*completed)};
  auto text = def.MarshalXML();
  if (!text) {
    return std::unexpected(errors::Wrap(text.error(), errors::ErrInvalidValue, "unable to encode xml check definition"));
  }
  if (stored && *stored == *text && !replaceMode) return CheckXML{.XML = check->CurrentDefinition, .Changed = false};
  if (module == "broker" || module == "selfcheck") return CheckXML{.XML = std::move(*text), .Changed = true};

  auto seq = db_->GetNextCheckSeq(ctx, nullptr);
  if (!seq) return std::unexpected(seq.error());
  def.Attributes->Seq = *seq;
  text = def.MarshalXML();
  if (!text) {
    return std::unexpected(errors::Wrap(text.error(), errors::ErrInvalidValue, "unable to encode xml check definition"));
  }
  return CheckXML{.XML = std::move(*text), .Changed = true};
}

}  // namespace dravik::check
