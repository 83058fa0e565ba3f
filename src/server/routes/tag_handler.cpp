// The tag routes: GET "/tag" lists the account's tags, DELETE "/tag/<tag>" deletes a tag from the
// account and from every object of the account that carries it.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/tag.h"
#include "server/server.h"
#include "tag/tag.h"

namespace dravik::server {
namespace {

// Lists or deletes tags through a service made by getTagService while the request is handled.
// TagHandler chooses the route from method and path and runs it through makeHandler; the route
// function then calls the service, and the first failing step sends its error and ends the
// request. This adapter passes the calls on to the concrete service unchanged and needs a non-null
// pointer.
class TagServiceAdapter final : public TagService {
 public:
  explicit TagServiceAdapter(std::shared_ptr<tag::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteTag(const request::Context& ctx, std::string_view tag) override {
    return svc_->DeleteTag(ctx, tag);
  }
  errors::Result<tag::Tags> GetTags(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetTags(ctx, rawQuery);
  }

 private:
  std::shared_ptr<tag::Service> svc_;
};

constexpr std::string_view kTagPrefix = "/tag/";

void GetTag(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getTagService, "tag");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto tags = (*svc)->GetTags(r.Ctx, r.RawQuery);
  if (!tags) return s.RespondError(tags.error(), w, r);
  // The flag travels as a header because the body is a bare array with no room for it; it has to
  // be set before the answer is written.
  if (tags->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  json::Value list = json::Value::array();
  for (const auto& t : tags->List) list.push_back(t.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

void DeleteTagByID(Server& s, ResponseWriter& w, Request& r) {
  // The path arrives decoded once; a tag may itself hold escaped characters.
  auto rest = pathRest(r, kTagPrefix);
  if (!rest) return s.RespondError(rest.error(), w, r);
  // The tag is kept in a string of its own: DeleteTag gets a view of it, and the answer repeats it
  // afterwards. The moved-from result must not be read again.
  const std::string text = std::move(*rest);

  auto svc = resourceService(s, getTagService, "tag");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto count = (*svc)->DeleteTag(r.Ctx, text);
  if (!count) return s.RespondError(count.error(), w, r);
  json::Value answer = json::Value::object();
  answer["message"] = "tag deleted";
  answer["number"] = *count;
  answer["tag"] = text;
  answer["type"] = "delete";
  writeJSONAnswer(s, w, r, 200, answer);
}

}  // namespace

// Null stands for a service that could not be built; the adapter does not test its pointer.
TagServiceFactory getTagService = [](Server& s) -> std::shared_ptr<TagService> {
  auto svc = tag::NewService(s.Log(), s.SQL());
  if (!svc) return nullptr;
  return std::make_shared<TagServiceAdapter>(std::move(svc));
};

void Server::TagHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  if (r.Method == "GET" && (path == "/tag" || path == kTagPrefix)) {
    return makeHandler("tag", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) {
      GetTag(*this, w2, r2);
    })(w, r);
  }
  // The length test keeps a bare prefix out: /tag/ has 5 characters and is not found for DELETE,
  // while /tag/prod has 9 and deletes prod.
  if (r.Method == "DELETE" && path.starts_with(kTagPrefix) && path.size() > kTagPrefix.size()) {
    return makeHandler("tag", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) {
      DeleteTagByID(*this, w2, r2);
    })(w, r);
  }
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
