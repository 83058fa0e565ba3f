// The custom dashboard routes: dashboards ("/custom_dashboard"), their widgets
// ("/custom_dashboard/widget"), metric queries ("/custom_dashboard/metric_query"), a user's
// default dashboard ("/custom_dashboard/user_default") and a user's favourite dashboards
// ("/custom_dashboard/user_favorite"), 21 routes under one prefix. A sub-resource path that none
// of its own routes takes falls through to the dashboard routes.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "custom_dashboard/service.h"
#include "json/json.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "server/resource_path.h"
#include "server/routes/custom_dashboard.h"
#include "server/server.h"

namespace dravik::server {
namespace {

namespace cd = custom_dashboard;
using Ctx = request::Context;

// Puts the dashboard service behind the CustomDashboardService interface. Each method passes its
// arguments on and returns the result unchanged, so a new call has to be added to the interface
// and here together.
class CustomDashboardServiceAdapter final : public CustomDashboardService {
 public:
  // Takes over the caller's reference. The pointer must not be null, as no method tests it;
  // getCustomDashboardService sees to that.
  explicit CustomDashboardServiceAdapter(std::shared_ptr<cd::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteCustomDashboard(const Ctx& ctx, std::string_view id) override {
    return svc_->DeleteCustomDashboard(ctx, id);
  }
  errors::Result<std::int64_t> DeleteMetricQuery(const Ctx& ctx, std::string_view id) override {
    return svc_->DeleteMetricQuery(ctx, id);
  }
  errors::Result<std::int64_t> DeleteUserDefault(const Ctx& ctx, std::int32_t userID) override {
    return svc_->DeleteUserDefault(ctx, userID);
  }
  // The optionals go on untouched: an empty one tells the service that this kind of target was not
  // asked for.
  errors::Result<std::int64_t> DeleteUserFavorite(const Ctx& ctx, std::int32_t userID,
                                                  std::optional<std::int32_t> dashboardID,
                                                  const std::optional<std::string>& customDashboardUUID,
                                                  const std::optional<std::string>& checkUUID) override {
    return svc_->DeleteUserFavorite(ctx, userID, dashboardID, customDashboardUUID, checkUUID);
  }
  errors::Result<std::int64_t> DeleteWidget(const Ctx& ctx, std::string_view id) override {
    return svc_->DeleteWidget(ctx, id);
  }
  errors::Result<cd::CustomDashboard> GetCustomDashboardByID(const Ctx& ctx, std::string_view id) override {
    return svc_->GetCustomDashboardByID(ctx, id);
  }
  errors::Result<Page<cd::CustomDashboard>> GetCustomDashboards(const Ctx& ctx, std::string_view rawQuery) override {
    return svc_->GetCustomDashboards(ctx, rawQuery);
  }
  errors::Result<Page<cd::MetricQuery>> GetMetricQueries(const Ctx& ctx, std::string_view rawQuery) override {
    return svc_->GetMetricQueries(ctx, rawQuery);
  }
  errors::Result<cd::MetricQuery> GetMetricQueryByID(const Ctx& ctx, std::string_view id) override {
    return svc_->GetMetricQueryByID(ctx, id);
  }
  errors::Result<cd::UserDefault> GetUserDefault(const Ctx& ctx, std::int32_t userID) override {
    return svc_->GetUserDefault(ctx, userID);
  }
  errors::Result<std::vector<cd::UserFavorite>> GetUserFavorites(const Ctx& ctx, std::int32_t userID) override {
    return svc_->GetUserFavorites(ctx, userID);
  }
  errors::Result<cd::Widget> GetWidgetByID(const Ctx& ctx, std::string_view id) override {
    return svc_->GetWidgetByID(ctx, id);
  }
  errors::Result<Page<cd::Widget>> GetWidgets(const Ctx& ctx, std::string_view rawQuery) override {
    return svc_->GetWidgets(ctx, rawQuery);
  }
  errors::Result<cd::CustomDashboard> SaveCustomDashboard(const Ctx& ctx, const cd::CustomDashboard& d) override {
    return svc_->SaveCustomDashboard(ctx, d);
  }
  errors::Result<cd::MetricQuery> SaveMetricQuery(const Ctx& ctx, const cd::MetricQuery& q) override {
    return svc_->SaveMetricQuery(ctx, q);
  }
  errors::Result<cd::UserDefault> SaveUserDefault(const Ctx& ctx, const cd::UserDefault& u) override {
    return svc_->SaveUserDefault(ctx, u);
  }
  errors::Result<cd::UserFavorite> SaveUserFavorite(const Ctx& ctx, const cd::UserFavorite& f) override {
    return svc_->SaveUserFavorite(ctx, f);
  }
  errors::Result<cd::Widget> SaveWidget(const Ctx& ctx, const cd::Widget& w) override {
    return svc_->SaveWidget(ctx, w);
  }

 private:
  // Keeps the service alive until the request's adapter is dropped.
  std::shared_ptr<cd::Service> svc_;
};

// The other four prefixes all begin with this one, so a widget path is also a dashboard path, and
// routeOf has to test the longer ones first. The closing slash is needed too: is() cuts the last
// character off to get the path without it.
constexpr std::string_view kDashboards = "/custom_dashboard/";
constexpr std::string_view kWidgets = "/custom_dashboard/widget/";
constexpr std::string_view kMetricQueries = "/custom_dashboard/metric_query/";
constexpr std::string_view kUserDefaults = "/custom_dashboard/user_default/";
constexpr std::string_view kUserFavorites = "/custom_dashboard/user_favorite/";

// Every handler's first step: a fresh service for the request.
template <class Step>
void withService(Server& s, ResponseWriter& w, Request& r, Step&& step) {
  // The service lives until this function returns, and the step runs at most once and before that.
  // This is why the steps may capture by reference and move out of what they captured. A return
  // inside a step ends only the step, so nothing should follow the withService call.
  auto svc = resourceService(s, getCustomDashboardService, "custom dashboard");
  if (!svc) return s.RespondError(svc.error(), w, r);
  step(**svc);
}

// The body as one JSON value other than null: a null leaves no record to save or to stamp with an
// identity, so it is answered like a body that does not decode.
errors::Result<json::Value> bodyValue(const Request& r) {
  auto doc = decodeBodyJSON(r);
  if (!doc) return std::unexpected(doc.error());
  // A JSON null decodes without an error, so it needs its own test.
  if (doc->is_null()) return std::unexpected(bodyDecodeError("null"));
  return doc;
}

// A reader's refusal by the record's own rules is the answer as it is; its decoder failures are
// worded like a body that does not decode.
errors::Error readerFailure(const errors::Error& err) {
  // Three cases: a foreign error is the decoder's own and its text is used, a decode failure
  // carries such an error one level down, and everything else is a rule of the record and passes
  // through unchanged.
  if (const auto* text = err.UnwrapForeign()) return bodyDecodeError(text->text);
  // The double unwrap counts on IsDecodeFailure holding only for errors that wrap a decoder's
  // error.
  if (cd::IsDecodeFailure(err)) return bodyDecodeError(err.Unwrap()->UnwrapForeign()->text);
  return err;
}

// Records whose reader gives the decoder's text only.
template <class T>
errors::Result<T> plainRecord(const Request& r) {
  auto doc = bodyValue(r);
  if (!doc) return std::unexpected(doc.error());
  auto record = T::FromJSON(*doc);
  // Here the error can go straight to bodyDecodeError, with no sorting by readerFailure, so T has
  // to be a type whose FromJSON fails with plain text.
  if (!record) return std::unexpected(bodyDecodeError(record.error()));
  // The record is moved out because the reader's result and this function's have different error
  // types.
  return std::move(*record);
}

errors::Result<cd::CustomDashboard> dashboardRecord(const Request& r) {
  auto doc = bodyValue(r);
  if (!doc) return std::unexpected(doc.error());
  auto record = cd::CustomDashboard::FromJSON(*doc);
  // A dashboard's reader can also refuse by the record's own rules, so its error is sorted by
  // readerFailure; plainRecord would word such a refusal as a broken body.
  if (!record) return std::unexpected(readerFailure(record.error()));
  return std::move(*record);
}

// A widget read into a record seeded with the id (empty: none), which the body's own
// "widget_uuid" overrides.
errors::Result<cd::Widget> widgetRecord(const Request& r, std::string cid) {
  auto doc = bodyValue(r);
  if (!doc) return std::unexpected(doc.error());
  // The seed has to be set before reading: UnmarshalJSON fills this same object, so a body without
  // "widget_uuid" leaves the id in place.
  cd::Widget widget{.CID = std::move(cid)};
  if (auto st = widget.UnmarshalJSON(*doc); !st) return std::unexpected(readerFailure(st.error()));
  return widget;
}

// "current" is the caller; anything else a user id from 1 to 2147483647.
errors::Result<std::int32_t> userSelector(const Request& r, std::string_view text) {
  // Tested before the number, which "current" would fail. The context's result is returned as it
  // is, so its error is not reworded.
  if (text == "current") return request::ContextUserID(r.Ctx);
  auto id = parsePathID(text);
  // The parser's error is replaced by one that shows the text: "abc" gives "invalid user id value
  // abc".
  if (!id) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid user id value " + std::string(text)));
  return id;
}

// These overloads give all records one call and one result type, so the answer templates below
// need not know the record. A new record type needs its own overload here.
errors::Result<json::Value> recordJSON(const cd::CustomDashboard& d) { return d.ToJSON(); }
errors::Result<json::Value> recordJSON(const cd::Widget& w) { return w.ToJSON(); }
errors::Result<json::Value> recordJSON(const cd::MetricQuery& q) { return q.ToJSON(); }
errors::Result<json::Value> recordJSON(const cd::UserDefault& u) { return u.ToJSON(); }
errors::Result<json::Value> recordJSON(const cd::UserFavorite& f) { return f.ToJSON(); }

template <class T>
void answerRecord(Server& s, ResponseWriter& w, Request& r, const errors::Result<T>& result) {
  // The service's error comes first, then a failure to turn the record into JSON. Nothing has been
  // written at either point, so the error can still be the whole answer.
  if (!result) return s.RespondError(result.error(), w, r);
  auto doc = recordJSON(*result);
  if (!doc) return s.RespondError(doc.error(), w, r);
  writeJSONAnswer(s, w, r, 200, *doc);
}

template <class T>
void answerList(Server& s, ResponseWriter& w, Request& r, const std::vector<T>& items, bool more) {
  json::Value list = json::Value::array();
  for (const auto& item : items) {
    auto doc = recordJSON(item);
    // One record that cannot be written turns the whole list into an error answer; no shortened
    // list is sent.
    if (!doc) return s.RespondError(doc.error(), w, r);
    list.push_back(std::move(*doc));
  }
  // Set after the loop, so that an error answer from it does not carry the header.
  if (more) w.Header().Set("X-Qorvanta-More-Items", "true");
  writeJSONAnswer(s, w, r, 200, list);
}

template <class T>
void answerPage(Server& s, ResponseWriter& w, Request& r, const errors::Result<cd::Page<T>>& page) {
  // The page must be tested before its members are read; on success its items and flag go to
  // answerList.
  if (!page) return s.RespondError(page.error(), w, r);
  answerList(s, w, r, page->Items, page->More);
}

void answerDeleted(Server& s, ResponseWriter& w, Request& r, const errors::Result<std::int64_t>& count,
                   std::string_view message) {
  // Only an error is refused. A count of 0 is still answered with 200 and "number" 0, so a service
  // that wants a missing record reported has to return an error.
  if (!count) return s.RespondError(count.error(), w, r);
  json::Value answer = json::Value::object();
  answer["message"] = message;
  answer["number"] = *count;
  answer["type"] = "delete";
  writeJSONAnswer(s, w, r, 200, answer);
}

// The list is written dashboard by dashboard, in the text answerPage gives, without building the
// whole document first; the first dashboard that cannot be written is the answer, as there.
void answerDashboards(Server& s, ResponseWriter& w, Request& r,
                      const errors::Result<cd::Page<cd::CustomDashboard>>& page) {
  // Tested before the sizing loop below, which already reads the page.
  if (!page) return s.RespondError(page.error(), w, r);
  std::string text;
  // Room for the whole answer at once rather than growing it through a dozen copies.
  std::size_t room = 2;
  for (const auto& d : page->Items) {
    // The sum is an estimate and not a limit, since the string still grows if it falls short. A
    // dashboard with 10 metrics and 3 widgets that hold no written text adds 512 + 3200 + 768 =
    // 4480 bytes.
    room += 512 + 320 * d.Metrics.size();
    // A widget that holds its text already counts with its exact size and one byte more; the
    // others count as 256.
    for (const auto& widget : d.Widgets) room += widget.Written() != nullptr ? widget.Written()->size() + 1 : 256;
  }
  text.reserve(room);
  // The stream writes into the string above, which must stay in place until the array is closed;
  // only then is it moved into the answer.
  json::Stream out(text);
  out.BeginArray();
  for (const auto& d : page->Items) {
    // The text so far is local and simply dropped, so the client gets the error alone and never
    // half a list.
    if (auto st = d.WriteJSON(out); !st) return s.RespondError(st.error(), w, r);
  }
  out.EndArray();
  if (page->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  writeJSONText(s, w, r, 200, std::move(text));
}

void GetCustomDashboards(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    // Dashboards carry their widgets and metrics, so their list takes the streaming answer and not
    // answerPage as the other lists do.
    answerDashboards(s, w, r, svc.GetCustomDashboards(r.Ctx, r.RawQuery));
  });
}

void GetCustomDashboardByID(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    // The rest of the path is passed on as text, with no form checked here. Paths that fell
    // through from a sub-resource arrive here too: GET "/custom_dashboard/user_default" asks for
    // the dashboard "user_default".
    auto arg = pathRest(r, kDashboards);
    if (!arg) return s.RespondError(arg.error(), w, r);
    answerRecord(s, w, r, svc.GetCustomDashboardByID(r.Ctx, *arg));
  });
}

// Shared by POST and PUT; an id that is not set means a new dashboard.
void saveDashboard(Server& s, ResponseWriter& w, Request& r, std::optional<std::string> id) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto body = dashboardRecord(r);
    if (!body) return s.RespondError(body.error(), w, r);
    // Set after reading and in both cases, so an identity in the body never counts. A PUT to
    // "/custom_dashboard/abc" gives exactly that path as the CID, a POST an empty one.
    body->CID = id ? std::string(kDashboards) + *id : std::string();
    answerRecord(s, w, r, svc.SaveCustomDashboard(r.Ctx, *body));
  });
}

void PostCustomDashboard(Server& s, ResponseWriter& w, Request& r) { saveDashboard(s, w, r, std::nullopt); }

void PutCustomDashboardByID(Server& s, ResponseWriter& w, Request& r) {
  // The path is read before the shared save, so a path that is refused is answered before a
  // service is built or the body decoded.
  auto arg = pathRest(r, kDashboards);
  if (!arg) return s.RespondError(arg.error(), w, r);
  saveDashboard(s, w, r, *arg);
}

void DeleteCustomDashboardByID(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto arg = pathRest(r, kDashboards);
    if (!arg) return s.RespondError(arg.error(), w, r);
    // The answer carries the service's count, and the message stays the same whatever that is.
    answerDeleted(s, w, r, svc.DeleteCustomDashboard(r.Ctx, *arg), "custom dashboards deleted");
  });
}

void GetCustomDashboardWidgets(Server& s, ResponseWriter& w, Request& r) {
  // Uses the general page answer, which builds the whole list as a document first.
  withService(s, w, r, [&](CustomDashboardService& svc) { answerPage(s, w, r, svc.GetWidgets(r.Ctx, r.RawQuery)); });
}

void GetCustomDashboardWidgetByID(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto arg = pathRest(r, kWidgets);
    if (!arg) return s.RespondError(arg.error(), w, r);
    answerRecord(s, w, r, svc.GetWidgetByID(r.Ctx, *arg));
  });
}

// Unlike saveDashboard, the id goes into the reader and not onto the finished record, which is
// what lets the body's "widget_uuid" win over it.
void saveWidget(Server& s, ResponseWriter& w, Request& r, std::string cid) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    // Moving out of the captured string is allowed because the step runs only once.
    auto body = widgetRecord(r, std::move(cid));
    if (!body) return s.RespondError(body.error(), w, r);
    answerRecord(s, w, r, svc.SaveWidget(r.Ctx, *body));
  });
}

void PostCustomDashboardWidget(Server& s, ResponseWriter& w, Request& r) { saveWidget(s, w, r, std::string()); }

void PutCustomDashboardWidgetByID(Server& s, ResponseWriter& w, Request& r) {
  auto arg = pathRest(r, kWidgets);
  if (!arg) return s.RespondError(arg.error(), w, r);
  // The seed is the full item path, prefix included, and not the bare id that the read and delete
  // routes pass on.
  saveWidget(s, w, r, std::string(kWidgets) + *arg);
}

void DeleteCustomDashboardWidgetByID(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto arg = pathRest(r, kWidgets);
    if (!arg) return s.RespondError(arg.error(), w, r);
    answerDeleted(s, w, r, svc.DeleteWidget(r.Ctx, *arg), "custom dashboard widget deleted");
  });
}

void GetCustomDashboardMetricQueries(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r,
              [&](CustomDashboardService& svc) { answerPage(s, w, r, svc.GetMetricQueries(r.Ctx, r.RawQuery)); });
}

void GetCustomDashboardMetricQueryByID(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto arg = pathRest(r, kMetricQueries);
    if (!arg) return s.RespondError(arg.error(), w, r);
    answerRecord(s, w, r, svc.GetMetricQueryByID(r.Ctx, *arg));
  });
}

// Shared by POST with an empty id and PUT with the id of the path.
void saveMetricQuery(Server& s, ResponseWriter& w, Request& r, std::string id) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto body = plainRecord<cd::MetricQuery>(r);
    if (!body) return s.RespondError(body.error(), w, r);
    // Written over the record after reading, so the body cannot choose the identity. It is the
    // bare text after the prefix, where dashboards and widgets carry the whole path.
    body->QueryUUID = std::move(id);
    answerRecord(s, w, r, svc.SaveMetricQuery(r.Ctx, *body));
  });
}

void PostCustomDashboardMetricQuery(Server& s, ResponseWriter& w, Request& r) {
  saveMetricQuery(s, w, r, std::string());
}

void PutCustomDashboardMetricQueryByID(Server& s, ResponseWriter& w, Request& r) {
  auto arg = pathRest(r, kMetricQueries);
  if (!arg) return s.RespondError(arg.error(), w, r);
  saveMetricQuery(s, w, r, std::move(*arg));
}

void DeleteCustomDashboardMetricQueryByID(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto arg = pathRest(r, kMetricQueries);
    if (!arg) return s.RespondError(arg.error(), w, r);
    answerDeleted(s, w, r, svc.DeleteMetricQuery(r.Ctx, *arg), "custom dashboard metric query deleted");
  });
}

void GetCustomDashboardUserDefault(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto arg = pathRest(r, kUserDefaults);
    if (!arg) return s.RespondError(arg.error(), w, r);
    // The selector turns "current" or a number into a user id before the service is asked, so the
    // service sees only numbers.
    auto user = userSelector(r, *arg);
    if (!user) return s.RespondError(user.error(), w, r);
    answerRecord(s, w, r, svc.GetUserDefault(r.Ctx, *user));
  });
}

// Serves PUT as well as POST. Neither has an id in the path, so whose default it is comes from the
// body or from the service.
void PostCustomDashboardUserDefault(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto body = plainRecord<cd::UserDefault>(r);
    if (!body) return s.RespondError(body.error(), w, r);
    answerRecord(s, w, r, svc.SaveUserDefault(r.Ctx, *body));
  });
}

void DeleteCustomDashboardUserDefault(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto arg = pathRest(r, kUserDefaults);
    if (!arg) return s.RespondError(arg.error(), w, r);
    auto user = userSelector(r, *arg);
    if (!user) return s.RespondError(user.error(), w, r);
    // The count goes out as it came, so a user without a default is told so only if the service
    // returns an error.
    answerDeleted(s, w, r, svc.DeleteUserDefault(r.Ctx, *user), "dashboard user default deleted");
  });
}

void GetCustomDashboardUserFavorites(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto arg = pathRest(r, kUserFavorites);
    if (!arg) return s.RespondError(arg.error(), w, r);
    auto user = userSelector(r, *arg);
    if (!user) return s.RespondError(user.error(), w, r);
    // The result is kept in a variable because answerList takes the bare vector, so its error has
    // to be answered here first.
    auto favorites = svc.GetUserFavorites(r.Ctx, *user);
    if (!favorites) return s.RespondError(favorites.error(), w, r);
    // The favorites are not paged, so the header for more items is never set.
    answerList(s, w, r, *favorites, false);
  });
}

// Also serves PUT, with the record taken from the body alone.
void PostCustomDashboardUserFavorite(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    auto body = plainRecord<cd::UserFavorite>(r);
    if (!body) return s.RespondError(body.error(), w, r);
    answerRecord(s, w, r, svc.SaveUserFavorite(r.Ctx, *body));
  });
}

// Three forms: .../user_favorite/{user}/{dashboard UUID}, .../user_favorite/dashboard/{user}/{legacy
// id} and .../user_favorite/service_dashboard/{user}/{check UUID}.
void DeleteCustomDashboardUserFavoriteByID(Server& s, ResponseWriter& w, Request& r) {
  withService(s, w, r, [&](CustomDashboardService& svc) {
    // The empty prefix keeps the whole path, since which prefix to cut is known only after looking
    // at it.
    auto path = pathRest(r, "");
    if (!path) return s.RespondError(path.error(), w, r);
    enum class Kind { Custom, Legacy, Service } kind = Kind::Custom;
    std::string_view prefix = kUserFavorites;
    // The leading slash keeps the tests apart: in "/custom_dashboard/" and "/service_dashboard/"
    // the word "dashboard" follows an underscore, so neither contains "/dashboard/". A path with
    // neither segment stays the custom form.
    if (path->find("/service_dashboard/") != std::string::npos) {
      kind = Kind::Service;
      prefix = "/custom_dashboard/user_favorite/service_dashboard/";
    } else if (path->find("/dashboard/") != std::string::npos) {
      kind = Kind::Legacy;
      prefix = "/custom_dashboard/user_favorite/dashboard/";
    }
    std::string rest = *path;
    // What is left is the user, a slash and the target:
    // "/custom_dashboard/user_favorite/dashboard/7/12" becomes "7/12".
    if (auto at = rest.find(prefix); at != std::string::npos) rest.erase(at, prefix.size());
    // The first slash divides, so any later one belongs to the target. In "7/12" it is at 1,
    // giving user "7" and target "12".
    const auto slash = rest.find('/');
    // A path with a user alone, such as "/custom_dashboard/user_favorite/7", names no favorite and
    // is refused as an invalid value, not answered 404.
    if (slash == std::string::npos) {
      return s.RespondError(
          errors::New(errors::ErrInvalidValue, "invalid user and custom dashboard id values " + *path), w, r);
    }
    const std::string target = rest.substr(slash + 1);
    // The view points into rest, which is not changed again and outlives the call.
    auto user = userSelector(r, std::string_view(rest).substr(0, slash));
    if (!user) return s.RespondError(user.error(), w, r);
    // Exactly one of the three is set below, which is how the service learns the kind of favorite.
    std::optional<std::int32_t> legacy;
    std::optional<std::string> custom, service;
    if (kind == Kind::Legacy) {
      // Only the legacy form has a numeric target. The parser's error is replaced by one that
      // names the dashboard id, so it is not mistaken for a bad user id.
      auto id = parsePathID(target);
      if (!id) return s.RespondError(errors::New(errors::ErrInvalidValue, "invalid dashboard id value " + target), w, r);
      legacy = *id;
    } else if (kind == Kind::Service) {
      service = target;
    } else {
      custom = target;
    }
    answerDeleted(s, w, r, svc.DeleteUserFavorite(r.Ctx, *user, legacy, custom, service),
                  "custom dashboard user favorite deleted");
  });
}

using Handler = void (*)(Server&, ResponseWriter&, Request&);
// The outcome of routeOf: the function to run and the label that makeHandler gets. A null handler
// means that no route takes the request.
struct Route {
  Handler handler = nullptr;
  // A view is enough because the labels are string literals, which live as long as the program.
  std::string_view label{};
};

// The path is the prefix without its slash, or the prefix itself.
bool is(std::string_view path, std::string_view prefix) {
  return path == prefix || path == prefix.substr(0, prefix.size() - 1);
}
// The path must be longer than the prefix, so the prefix alone never counts as an item with an
// empty id.
bool extends(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix);
}

// Returns the first route that matches. Where items are matched, the dashboard tests stand last,
// since extends() with their prefix is true for every sub-resource path as well; moved up, they
// would take "/custom_dashboard/widget/abc" as a dashboard.
Route routeOf(std::string_view method, std::string_view path) {
  constexpr std::string_view dashboard = "custom_dashboard", widget = "custom_dashboard_widget",
                             metric = "custom_dashboard_metric_query", userDefault = "custom_dashboard_user_default",
                             favorite = "custom_dashboard_user_favorite";
  if (method == "GET") {
    // Defaults and favorites are read for a named user only, so there is no list test for them,
    // and the bare path goes on to the dashboard item route.
    if (extends(path, kUserDefaults)) return {GetCustomDashboardUserDefault, userDefault};
    if (extends(path, kUserFavorites)) return {GetCustomDashboardUserFavorites, favorite};
    if (is(path, kWidgets)) return {GetCustomDashboardWidgets, widget};
    if (extends(path, kWidgets)) return {GetCustomDashboardWidgetByID, widget};
    if (is(path, kMetricQueries)) return {GetCustomDashboardMetricQueries, metric};
    if (extends(path, kMetricQueries)) return {GetCustomDashboardMetricQueryByID, metric};
    if (is(path, kDashboards)) return {GetCustomDashboards, dashboard};
    if (extends(path, kDashboards)) return {GetCustomDashboardByID, dashboard};
  } else if (method == "PUT") {
    // For these two, PUT goes to the bare path and runs the POST handler, since the record itself
    // says what is saved.
    if (is(path, kUserDefaults)) return {PostCustomDashboardUserDefault, userDefault};
    if (is(path, kUserFavorites)) return {PostCustomDashboardUserFavorite, favorite};
    if (extends(path, kWidgets)) return {PutCustomDashboardWidgetByID, widget};
    if (extends(path, kMetricQueries)) return {PutCustomDashboardMetricQueryByID, metric};
    if (extends(path, kDashboards)) return {PutCustomDashboardByID, dashboard};
  } else if (method == "POST") {
    // These are exact matches and exclude each other, so their order does not matter. A POST to an
    // item path finds no route.
    if (is(path, kUserDefaults)) return {PostCustomDashboardUserDefault, userDefault};
    if (is(path, kUserFavorites)) return {PostCustomDashboardUserFavorite, favorite};
    if (is(path, kWidgets)) return {PostCustomDashboardWidget, widget};
    if (is(path, kMetricQueries)) return {PostCustomDashboardMetricQuery, metric};
    if (is(path, kDashboards)) return {PostCustomDashboard, dashboard};
  } else if (method == "DELETE") {
    // Deletes need something after the prefix. A DELETE of "/custom_dashboard/widget" therefore
    // reaches the last test and asks for the dashboard "widget".
    if (extends(path, kUserDefaults)) return {DeleteCustomDashboardUserDefault, userDefault};
    if (extends(path, kUserFavorites)) return {DeleteCustomDashboardUserFavoriteByID, favorite};
    if (extends(path, kWidgets)) return {DeleteCustomDashboardWidgetByID, widget};
    if (extends(path, kMetricQueries)) return {DeleteCustomDashboardMetricQueryByID, metric};
    if (extends(path, kDashboards)) return {DeleteCustomDashboardByID, dashboard};
  }
  return {};
}

}  // namespace

CustomDashboardServiceFactory getCustomDashboardService = [](Server& s) -> std::shared_ptr<CustomDashboardService> {
  auto svc = cd::NewService(s.Log(), s.SQL());
  // No adapter is built around a null service, so a failed build reaches resourceService as a null
  // pointer.
  if (!svc) return nullptr;
  return std::make_shared<CustomDashboardServiceAdapter>(std::move(svc));
};

void Server::CustomDashboardHandler(ResponseWriter& w, Request& r) {
  const Route route = routeOf(r.Method, r.Path);
  // Tested before wrapping, so an unknown path does not pass through makeHandler.
  if (!route.handler) return NotFoundHandler(w, r);
  // The label is copied into a string, and the handler pointer is captured by value, so the
  // wrapped function does not depend on the local route.
  makeHandler(std::string(route.label), r.Method, true, true,
              [this, handler = route.handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
}

}  // namespace dravik::server
