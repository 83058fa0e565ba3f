// The worksheet routes: GET "/worksheet" lists the account's worksheets, GET "/worksheet/<uuid>"
// reads one, POST "/worksheet" creates one, PUT "/worksheet/<uuid>" changes it (or creates one
// under a new id when the account has none of that id) and DELETE "/worksheet/<uuid>" removes it
// with its graph rows.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "logger/log.h"
#include "server/health/answer.h"
#include "server/resource_path.h"
#include "server/routes/worksheet.h"
#include "server/server.h"
#include "worksheet/worksheet.h"

namespace dravik::server {
namespace {

// Serves the worksheet routes through a service that getWorksheetService makes while the request
// is handled. WorksheetHandler sorts the path into list or item, and its route helper runs the
// matching function through makeHandler. Reads and saves write their records as JSON text
// directly, while a delete builds a small JSON object; POST and PUT share saveWorksheet and differ
// in the id they give it. This adapter forwards every call, WriteWorksheets included, and needs a
// non-null service.
class WorksheetServiceAdapter final : public WorksheetService {
 public:
  explicit WorksheetServiceAdapter(std::shared_ptr<worksheet::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteWorksheet(const request::Context& ctx, const std::string& id) override {
    return svc_->DeleteWorksheet(ctx, id);
  }
  errors::Result<worksheet::Worksheet> GetWorksheetByID(const request::Context& ctx, const std::string& id) override {
    return svc_->GetWorksheetByID(ctx, id);
  }
  errors::Result<worksheet::WorksheetPage> GetWorksheets(const request::Context& ctx,
                                                         std::string_view rawQuery) override {
    return svc_->GetWorksheets(ctx, rawQuery);
  }
  errors::Result<worksheet::Worksheet> SaveWorksheet(const request::Context& ctx,
                                                     const worksheet::Worksheet& record) override {
    return svc_->SaveWorksheet(ctx, record);
  }
  errors::Result<bool> WriteWorksheets(const request::Context& ctx, std::string_view rawQuery,
                                       std::string& text) override {
    return svc_->WriteWorksheets(ctx, rawQuery, text);
  }

 private:
  std::shared_ptr<worksheet::Service> svc_;
};

constexpr std::string_view kWorksheetPrefix = "/worksheet/";
constexpr std::string_view kWorksheetLabel = "worksheet";

// The record is written straight into the text that is sent, without a JSON value in between.
void writeWorksheet(Server& s, ResponseWriter& w, Request& r, const worksheet::Worksheet& ws) {
  std::string text;
  json::Stream out(text);
  ws.WriteJSON(out);
  writeJSONText(s, w, r, 200, std::move(text));
}

void GetWorksheet(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getWorksheetService, kWorksheetLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  std::string text;
  // The list is collected in text before anything is sent. If the service fails halfway, what it
  // wrote so far is dropped and the caller gets the error alone; if it succeeds, the header can
  // still be set ahead of the body.
  auto more = (*svc)->WriteWorksheets(r.Ctx, r.RawQuery, text);
  if (!more) return s.RespondError(more.error(), w, r);
  if (*more) w.Header().Set("X-Qorvanta-More-Items", "true");
  writeJSONText(s, w, r, 200, std::move(text));
}

void GetWorksheetByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = pathRest(r, kWorksheetPrefix);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getWorksheetService, kWorksheetLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto ws = (*svc)->GetWorksheetByID(r.Ctx, *id);
  if (!ws) return s.RespondError(ws.error(), w, r);
  writeWorksheet(s, w, r, *ws);
}

// A create takes no id from the body; an update takes the whole path as its id, whose prefix the
// conversion to the row removes.
void saveWorksheet(Server& s, ResponseWriter& w, Request& r, std::string cid) {
  auto body = decodeBody<worksheet::Worksheet>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // This overwrites any id in the body, so the path alone says which worksheet an update means. A
  // create passes an empty id.
  body->CID = std::move(cid);
  // JSON sent inside the body is cleared too and does not reach SaveWorksheet.
  body->JSON.reset();
  auto svc = resourceService(s, getWorksheetService, kWorksheetLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto saved = (*svc)->SaveWorksheet(r.Ctx, *body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeWorksheet(s, w, r, *saved);
}

void PostWorksheet(Server& s, ResponseWriter& w, Request& r) { saveWorksheet(s, w, r, std::string()); }

void PutWorksheetByID(Server& s, ResponseWriter& w, Request& r) {
  // The empty prefix asks for the path with nothing cut off: for /worksheet/ab12 the save gets all
  // of it, where the GET and DELETE routes pass ab12.
  auto path = pathRest(r, "");
  if (!path) return s.RespondError(path.error(), w, r);
  saveWorksheet(s, w, r, std::move(*path));
}

void DeleteWorksheetByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = pathRest(r, kWorksheetPrefix);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getWorksheetService, kWorksheetLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto count = (*svc)->DeleteWorksheet(r.Ctx, *id);
  if (!count) return s.RespondError(count.error(), w, r);
  json::Value answer = json::Value::object();
  // The answer repeats the id without its prefix, as it was given to the service.
  answer["id"] = *id;
  answer["message"] = "worksheet deleted";
  answer["number"] = *count;
  answer["type"] = "delete";
  writeJSONAnswer(s, w, r, 200, answer);
}

}  // namespace

// Fallback for a service that supplies only the pure virtual methods: it builds the whole page
// through GetWorksheets and then writes the records in the page's order. A failed read returns
// before text is touched, and a page without items gives an empty array. The adapter overrides
// this, so a change here does not reach the concrete service's own writer.
errors::Result<bool> WorksheetService::WriteWorksheets(const request::Context& ctx, std::string_view rawQuery,
                                                       std::string& text) {
  auto page = GetWorksheets(ctx, rawQuery);
  if (!page) return std::unexpected(page.error());
  json::Stream out(text);
  out.BeginArray();
  for (const auto& item : page->Items) item.WriteJSON(out);
  out.EndArray();
  return page->More;
}

// Null reports that no service could be built; wrapping it would only move the failure to the
// first call.
WorksheetServiceFactory getWorksheetService = [](Server& s) -> std::shared_ptr<WorksheetService> {
  auto svc = worksheet::NewService(s.Log(), s.SQL());
  if (!svc) return nullptr;
  return std::make_shared<WorksheetServiceAdapter>(std::move(svc));
};

void Server::WorksheetHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  const bool list = path == "/worksheet" || path == kWorksheetPrefix;
  // The prefix has 11 characters, so /worksheet/ is a list and /worksheet/ab12, with 15, is an
  // item. The two flags cannot both be true.
  const bool item = path.starts_with(kWorksheetPrefix) && path.size() > kWorksheetPrefix.size();
  // Plain function pointers are enough because the route functions keep no state; the inner lambda
  // copies the pointer and adds the server. The wrapped handler runs at once, while the captured
  // references are still valid.
  auto route = [&](void (*handler)(Server&, ResponseWriter&, Request&)) {
    return makeHandler(std::string(kWorksheetLabel), r.Method, true, true,
                       [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && list) return route(GetWorksheet);
  if (r.Method == "GET" && item) return route(GetWorksheetByID);
  if (r.Method == "POST" && list) return route(PostWorksheet);
  if (r.Method == "PUT" && item) return route(PutWorksheetByID);
  if (r.Method == "DELETE" && item) return route(DeleteWorksheetByID);
  // A known path with a method it does not take, such as PUT /worksheet, ends here as well.
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
