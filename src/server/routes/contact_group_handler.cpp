// The contact group routes: list, read, create, update and delete (deactivate) an account's
// contact groups with their contacts and escalations.
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "contact_group/service.h"
#include "json/json.h"
#include "json/stream.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/contact_group.h"
#include "server/server.h"

namespace dravik::server {
namespace {

class ContactGroupServiceAdapter final : public ContactGroupService {
 public:
  explicit ContactGroupServiceAdapter(std::shared_ptr<contact_group::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteContactGroup(const request::Context& ctx, std::int32_t id) override {
    return svc_->DeleteContactGroup(ctx, id);
  }
  errors::Result<contact_group::ContactGroup> GetContactGroupByID(const request::Context& ctx,
                                                                  std::int32_t id) override {
    return svc_->GetContactGroupByID(ctx, id);
  }
  errors::Result<contact_group::ContactGroupList> GetContactGroups(const request::Context& ctx,
                                                                   std::string_view rawQuery) override {
    return svc_->GetContactGroups(ctx, rawQuery);
  }
  errors::Result<contact_group::ContactGroup> SaveContactGroup(const request::Context& ctx,
                                                               contact_group::ContactGroup& group) override {
    return svc_->SaveContactGroup(ctx, group);
  }

 private:
  std::shared_ptr<contact_group::Service> svc_;
};

constexpr std::string_view kContactGroupPrefix = "/contact_group/";

// The group id of an item path.
errors::Result<std::int32_t> pathGroupID(const Request& r) {
  auto rest = pathRest(r, kContactGroupPrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

void GetContactGroups(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getContactGroupService, "contact group");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto groups = (*svc)->GetContactGroups(r.Ctx, r.RawQuery);
  if (!groups) return s.RespondError(groups.error(), w, r);
  if (groups->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  json::Value list = json::Value::array();
  for (const auto& g : groups->List) list.push_back(g.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

// A group as the answer: written straight from the record, since a group of many contacts built
// as a document first would take several times the memory of its text.
void writeGroup(Server& s, ResponseWriter& w, Request& r, const contact_group::ContactGroup& group) {
  std::string text;
  json::Stream out(text);
  group.WriteJSON(out);
  writeJSONText(s, w, r, 200, std::move(text));
}

void GetContactGroupByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = pathGroupID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getContactGroupService, "contact group");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto group = (*svc)->GetContactGroupByID(r.Ctx, *id);
  if (!group) return s.RespondError(group.error(), w, r);
  writeGroup(s, w, r, *group);
}

// POST saves the body as a new group, PUT as the group of the path; "_cid" of the body never
// counts.
void SaveContactGroup(Server& s, ResponseWriter& w, Request& r, bool byID) {
  std::string cid;
  if (byID) {
    auto id = pathGroupID(r);
    if (!id) return s.RespondError(id.error(), w, r);
    cid = std::string(kContactGroupPrefix) + std::to_string(*id);
  }
  auto svc = resourceService(s, getContactGroupService, "contact group");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto body = decodeRequiredRecordBody<contact_group::ContactGroup>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // The text is not read again once decoded (the log lines keep their own cut form of it): a large
  // group's text is its size once more for the whole save.
  r.SetBody(std::string());
  body->CID = cid;
  auto saved = (*svc)->SaveContactGroup(r.Ctx, *body);
  // The group as sent is not needed for the answer, which is the group as stored.
  body = contact_group::ContactGroup();
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeGroup(s, w, r, *saved);
}

void DeleteContactGroupByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = pathGroupID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getContactGroupService, "contact group");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto count = (*svc)->DeleteContactGroup(r.Ctx, *id);
  if (!count) return s.RespondError(count.error(), w, r);
  if (*count <= 0) return s.RespondError(errors::New(errors::ErrNotFound, "contact group not found"), w, r);
  writeJSONAnswer(s, w, r, 200, deleteAnswer(*id, "contact group deleted", *count));
}

}  // namespace

ContactGroupServiceFactory getContactGroupService = [](Server& s) -> std::shared_ptr<ContactGroupService> {
  auto svc = contact_group::NewService(s.Log(), s.SQL());
  if (!svc) return nullptr;
  return std::make_shared<ContactGroupServiceAdapter>(std::move(svc));
};

void Server::ContactGroupHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  const bool list = path == "/contact_group" || path == kContactGroupPrefix;
  const bool item = path.starts_with(kContactGroupPrefix) && path.size() > kContactGroupPrefix.size();
  auto run = [&](void (*handler)(Server&, ResponseWriter&, Request&)) {
    makeHandler("contact_group", r.Method, true, true,
                [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && list) return run(GetContactGroups);
  if (r.Method == "GET" && item) return run(GetContactGroupByID);
  if (r.Method == "POST" && list) {
    return run([](Server& s, ResponseWriter& w2, Request& r2) { SaveContactGroup(s, w2, r2, false); });
  }
  if (r.Method == "PUT" && item) {
    return run([](Server& s, ResponseWriter& w2, Request& r2) { SaveContactGroup(s, w2, r2, true); });
  }
  if (r.Method == "DELETE" && item) return run(DeleteContactGroupByID);
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
