/*
 * Decides whether a share key opens a graph, dashboard or worksheet and returns the rendered image
 * as base64. GetSnapshot drives the work: configuration, then validateParams, then objectExists,
 * then the image cache, and last the image service, whose answer goes back into the cache. ruleOf
 * ties the steps together, since one table row gives the accepted type, the cache markers, the
 * document member and the page word. Validation has to come first, because the later steps
 * dereference ruleOf's pointer without testing it. The service keeps no state between calls beyond
 * its three shared handles.
 */
#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "logger/log.h"
#include "logger/request_processed.h"
#include "snapshot/detail/image_request.h"
#include "snapshot/snapshot.h"
#include "tolvarkit/base64.h"
#include "toolkit/sensitive_name.h"
#include "toolkit/uuid.h"

namespace dravik::snapshot {
namespace {

// One row per shareable type; the views point at string literals, so they outlive the static table
// that holds them.
struct ShareRule {
  std::string_view type;
  std::vector<std::string_view> markers;  // cache key prefixes, tried in order
  std::string_view member;                // the document member holding the share keys
  std::string_view page;                  // the word of the shared page's address
};

// Returns a pointer into the static table, or null for an unknown type; the match is exact, so
// "Graphs" or "graph" finds nothing.
const ShareRule* ruleOf(std::string_view type) {
  static const ShareRule rules[] = {
      {"graphs", {"slack/shared/graphs/", "graph/"}, "access_keys", "embedded"},
      {"dashboards", {"dashboard/"}, "access_configs", "shared"},
      {"worksheets", {"worksheet/"}, "access_keys", "embedded"},
  };
  for (const auto& rule : rules) {
    if (rule.type == type) return &rule;
  }
  return nullptr;
}

// True for empty text too, since the search then finds no other character either.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Called twice by GetSnapshot, with the real key and with the mask, so the logged address has the
// same shape as the requested one. For type "graphs", uuid U and key K the result ends in
// "/embedded/graphs/U/K". A scheme is put in front when the snapshot domain does not bring its
// own.
std::string imageAddress(std::string_view snapshotDomain, std::string_view shareDomain, std::string_view page,
                         std::string_view type, std::string_view uuid, std::string_view key) {
  std::string url = snapshotDomain.starts_with("http") ? std::string() : std::string("http://");
  url.append(snapshotDomain).append("/?url=http://").append(shareDomain).append("/").append(page);
  url.append("/").append(type).append("/").append(uuid).append("/").append(key);
  return url;
}

}  // namespace

json::Value Snapshot::ToJSON() const {
  json::Value out = json::Value::object();
  out["_image"] = Image;
  out["_key"] = Key;
  out["_type"] = Type;
  out["_uuid"] = UUID;
  return out;
}

// An absent logger is replaced here, which is why the methods use log_ without a null test, while
// cache_ may stay null and is tested before each use.
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<cache::MemcacheClient> cache,
                 std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), cache_(std::move(cache)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<cache::MemcacheClient> cache) {
  auto store = db::NewSnapshotDB(std::move(sql));
  if (!store) return nullptr;
  // The warning has to be written before the next statement moves both the logger and the cache
  // away.
  if (!cache && log) log->Write(request::Context(), logger::LvlWarn, {}, nullptr,
                                "no cache client: share markers count as missing and images are not cached");
  return std::make_shared<Service>(std::move(store), std::move(cache), std::move(log));
}

// Checks the key, then the type, then the UUID, and reports the first that fails. Passing it is
// the precondition for dereferencing ruleOf(type) in objectExists and GetSnapshot.
errors::Status Service::validateParams(const std::string& type, const std::string& uuid,
                                       const std::string& key) const {
  if (blank(key)) return std::unexpected(errors::Validation("snapshot", "_key", "value must not be empty or nil"));
  if (!ruleOf(type)) {
    return std::unexpected(
        errors::Validation("snapshot", "_type", "value must be 'dashboards', 'graphs', or 'worksheets'"));
  }
  if (!toolkit::ParseUUID(uuid)) return std::unexpected(errors::Validation("snapshot", "_uuid", uuid));
  return {};
}

// True or false answers whether the key opens the object; an error means the question could not be
// settled, and GetSnapshot keeps the two apart.
errors::Result<bool> Service::objectExists(const request::Context& ctx, const std::string& type,
                                           const std::string& uuid, const std::string& key) {
  const ShareRule& rule = *ruleOf(type);
  if (cache_) {
    // The presence of a marker is enough, its value is not read. For graphs the lookups are
    // "slack/shared/graphs/U/K" and then "graph/U/K", and the first hit spares the database query.
    for (auto marker : rule.markers) {
      if (cache_->Get(ctx, std::string(marker) + uuid + "/" + key)) return true;
    }
  }
  auto object = db_->GetResource(ctx, nullptr, type, uuid);
  if (!object) {
    const logger::Data data{{"procedure", "objectExists"}, {"type", type}, {"uuid", uuid},
                            {"key", std::string(toolkit::RedactedValue)}};
    log_->Write(ctx, logger::LvlWarn, object.error(), &data, "unable to get snapshot");
    // A missing object is an ordinary "no", which GetSnapshot turns into its not-found error;
    // other database failures are passed on as errors.
    if (errors::ErrorHas(&object.error(), "shared resource not found")) return false;
    return std::unexpected(object.error());
  }
  auto doc = json::Read(object->JSON);
  if (!doc || !doc->is_object()) {
    return std::unexpected(errors::WrapForeign({doc ? "not a JSON object" : doc.error().message, {}},
                                               errors::ErrInvalidValue, "invalid shared object JSON"));
  }
  // The share keys are the member names of an inner object, so finding the name suffices. A
  // document without that member, or with something other than an object there, grants nothing.
  auto keys = doc->find(rule.member);
  return keys != doc->end() && keys->is_object() && keys->contains(key);
}

errors::Result<Snapshot> Service::GetSnapshot(const request::Context& ctx, const std::string& type,
                                              const std::string& uuid, const std::string& key) {
  // The key is a credential: the logs carry it masked, in its own field and inside the address.
  const std::string masked(toolkit::RedactedValue);
  logger::Data data{{"procedure", "GetSnapshot"}, {"type", type}, {"uuid", uuid}, {"key", masked}};
  logger::RequestProcessed done(*log_, ctx, data);
  const std::string shareDomain = config::WebShareDomain();
  if (shareDomain.empty()) {
    return std::unexpected(errors::New(errors::ErrConfiguration, "please set Web::ShareDomain in configuration"));
  }
  const std::string snapshotDomain = config::WebSnapshotDomain();
  if (snapshotDomain.empty()) {
    return std::unexpected(errors::New(errors::ErrConfiguration, "please set Web::SnapshotDomain in configuration"));
  }
  if (auto st = validateParams(type, uuid, key); !st) {
    log_->Write(ctx, logger::LvlWarn, st.error(), &data, "invalid snapshot parameters");
    return std::unexpected(st.error());
  }
  // The reference is valid because validateParams has accepted the type just above.
  const ShareRule& rule = *ruleOf(type);
  const std::string url = imageAddress(snapshotDomain, shareDomain, rule.page, type, uuid, key);
  const std::string loggedURL = imageAddress(snapshotDomain, shareDomain, rule.page, type, uuid, masked);

  // This runs before the image cache is consulted, so a cached image is not handed out on the
  // strength of its address alone.
  auto exists = objectExists(ctx, type, uuid, key);
  if (!exists) {
    log_->Write(ctx, logger::LvlError, exists.error(), &data, "unable to verify shared object");
    return std::unexpected(exists.error());
  }
  if (!*exists) return std::unexpected(errors::New(errors::ErrNotFound, "snapshot shared object not found"));

  Snapshot out{.Key = key, .Type = type, .UUID = uuid};
  if (cache_) {
    // The cache key is the full address with the real key in it, so another share key or another
    // configured domain leads to a separate entry. The stored value is already base64 and goes out
    // unchanged.
    if (auto cached = cache_->Get(ctx, url)) {
      out.Image = std::move(cached->Value);
      return out;
    }
  }
  // Added to the log fields in its masked form, for the messages that follow.
  data["url"] = loggedURL;
  auto answer = detail::RequestImage(ctx, url);
  if (!answer) {
    log_->Write(ctx, logger::LvlError, answer.error(), &data, "unable to access snapshot image service");
    return std::unexpected(errors::Wrap(answer.error(), errors::ErrServer, "unable to access snapshot image service"));
  }
  // Exactly 200 counts as an image; a 201 or 204 ends here as a failure as well.
  if (answer->Status != 200) {
    logger::Data failed = data;
    failed["status"] = answer->StatusLine;
    failed["response"] = answer->Body;
    log_->Write(ctx, logger::LvlError, {}, &failed, "unable to generate snapshot image");
    return std::unexpected(errors::New(
        errors::ErrServer, "unable to generate snapshot image: " + answer->StatusLine + ": " + answer->Body));
  }
  // Encoding comes before the cache write, so a later hit and a fresh rendering give the same
  // Image text.
  out.Image = tolvarkit::EncodeBase64(answer->Body);
  if (cache_) {
    // A failed write costs a new rendering next time, not this request, which already has its
    // image.
    if (auto st = cache_->Set(ctx, cache::Item{.Key = url, .Value = out.Image}); !st) {
      log_->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to cache image data");
    }
  }
  return out;
}

}  // namespace dravik::snapshot
