/*
 * Converts an annotation between its JSON form, the API record and the store's record, and checks
 * its form. Incoming JSON goes through UnmarshalJSON, which reads it key by key and ends with
 * Validate; annotationToDB then cuts the id paths down to numbers, and annotationFromDB rebuilds
 * them for ToJSON to write. Related metrics take no part in either store conversion, so callers
 * must carry them separately. The functions share no state, and the first bad value ends the work
 * with an error.
 */
#include <cmath>

#include <nlohmann/json.hpp>

#include "annotation/annotation.h"
#include "toolkit/parse_number.h"
#include "toolkit/ascii_text.h"
#include "toolkit/uuid.h"
#include "toolkit/json_text.h"

namespace dravik::annotation {
namespace {

errors::Error refused(std::string_view field, const json::Value& value) {
  return errors::Validation("annotation", field, toolkit::JSONShown(value));
}

// A number cut toward zero, or a decimal text; anything else, or a value beyond 64 bits, is none.
std::optional<std::int64_t> integer(const json::Value& value) {
  // Tested first because is_number_integer is also true for unsigned numbers. Without this branch
  // 9223372036854775808 would turn into a negative number instead of being refused.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double t = std::trunc(value.get<double>());
    // The bounds lie just inside the 64-bit range, which ends near 9.223e18, so the cast below is
    // defined. The negated form also refuses NaN, for which both comparisons are false. A value of
    // 12.9 gives 12, and -12.9 gives -12.
    if (!(t >= -9.2e18 && t <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  if (value.is_string()) return toolkit::ParseDecimalInt64(value.get<std::string>());
  return std::nullopt;
}

// The text after the first occurrence of the prefix, when the text begins with it.
std::optional<std::string> after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return std::string(text.substr(prefix.size()));
}

// Looser than after(): the prefix may be missing, so "/user/7" and "7" both give 7 for the prefix
// "/user/".
std::optional<std::int32_t> idAfter(std::string text, std::string_view prefix) {
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return toolkit::ParseDecimalInt32(text);
}

}  // namespace

// Absent optional texts and times are written as null, not left out, so the object has the same
// ten keys each time. UnmarshalJSON refuses null under those keys, so such output does not read
// back as it stands.
json::Value Annotation::ToJSON() const {
  auto nullable = [](const auto& v) -> json::Value { return v ? json::Value(*v) : json::Value(); };
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["_created"] = Created;
  out["_last_modified"] = LastModified;
  out["_last_modified_by"] = LastModifiedBy;
  out["category"] = nullable(Category);
  out["description"] = nullable(Description);
  out["rel_metrics"] = RelatedMetrics ? json::Value(*RelatedMetrics) : json::Value::array();
  out["start"] = nullable(Start);
  out["stop"] = nullable(Stop);
  out["title"] = nullable(Title);
  return out;
}

errors::Result<Annotation> Annotation::UnmarshalJSON(const json::Value& value) {
  Annotation a;
  // JSON null gives an empty record and skips Validate, while any other value that is not an
  // object is refused.
  if (value.is_null()) return a;
  if (!value.is_object()) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{"cannot read " + std::string(value.type_name()) +
                                                               " into an annotation", {}},
                                               errors::ErrInvalidValue, "unable to decode annotation value from JSON data"));
  }
  // A key that matches none of the names below is passed over without an error.
  for (const auto& [key, v] : value.items()) {
    if (key == "_cid" || key == "_last_modified_by" || key == "category" || key == "description" || key == "title") {
      if (!v.is_string()) return std::unexpected(refused(key, v));
      auto text = v.get<std::string>();
      if (key == "_cid") a.CID = std::move(text);
      else if (key == "_last_modified_by") a.LastModifiedBy = std::move(text);
      else if (key == "category") a.Category = std::move(text);
      else if (key == "description") a.Description = std::move(text);
      else a.Title = std::move(text);
    } else if (key == "_created" || key == "_last_modified" || key == "start" || key == "stop") {
      auto n = integer(v);
      if (!n) return std::unexpected(refused(key, v));
      if (key == "_created") a.Created = *n;
      else if (key == "_last_modified") a.LastModified = *n;
      else if (key == "start") a.Start = *n;
      else a.Stop = *n;
    } else if (key == "rel_metrics") {
      if (!v.is_array()) return std::unexpected(refused(key, v));
      // Entries are gathered in a local list, and a refusal shows the offending entry, not the
      // whole array. An empty array gives a list that is present but empty, unlike a missing key.
      std::vector<std::string> entries;
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(refused(key, e));
        entries.push_back(e.get<std::string>());
      }
      a.RelatedMetrics = std::move(entries);
    }
  }
  if (auto st = a.Validate(); !st) return std::unexpected(std::move(st.error()));
  return a;
}

// Checks form only and stops at the first failure. An empty CID or LastModifiedBy counts as not
// given and passes; a given one needs its prefix, so "12" is refused where "/annotation/12"
// passes. Title, Description, Start and Stop have no rule here.
errors::Status Annotation::Validate() const {
  if (!CID.empty()) {
    auto rest = after(CID, kAnnotationPrefix);
    if (!rest || !toolkit::ParseDecimalInt64(*rest)) return std::unexpected(errors::Validation("annotation", "_CID", CID));
  }
  if (!LastModifiedBy.empty()) {
    auto rest = after(LastModifiedBy, "/user/");
    if (!rest || !toolkit::ParseDecimalInt64(*rest)) {
      return std::unexpected(errors::Validation("annotation", "_last_modified_by", LastModifiedBy));
    }
  }
  // An absent category passes; one that is empty or only white space does not.
  if (Category && toolkit::TrimSpace(*Category).empty()) {
    return std::unexpected(errors::Validation("annotation", "category", "must not be blank"));
  }
  if (RelatedMetrics) {
    for (const auto& entry : *RelatedMetrics) {
      // Only the part before the first underscore must be a UUID or a decimal number: "123_abc" is
      // checked as "123". With no underscore, find gives npos and substr takes the whole entry.
      const std::string id = entry.substr(0, entry.find('_'));
      if (!toolkit::ParseUUID(id) && !toolkit::ParseDecimalInt64(id)) {
        return std::unexpected(errors::Validation("annotation", "rel_metrics", entry));
      }
    }
  }
  return {};
}

// Does not rely on Validate having run, and has a narrower range: ids must fit 32 bits here, so
// "/annotation/3000000000" passes Validate but is refused. An empty CID leaves AnnotationID at its
// default.
errors::Result<db::Annotation> annotationToDB(const Annotation& a) {
  db::Annotation out;
  if (!a.CID.empty()) {
    auto id = idAfter(a.CID, kAnnotationPrefix);
    if (!id) return std::unexpected(errors::Validation("annotation", "cid", a.CID));
    out.AnnotationID = *id;
  }
  out.AnnotationCategory = a.Category;
  out.Title = a.Title;
  out.Description = a.Description;
  out.StartOn = a.Start;
  out.StopOn = a.Stop;
  // Zero stands for not given in these two plain integers, so it is not copied; annotationFromDB
  // turns an empty stored time back into 0.
  if (a.Created != 0) out.CreatedOn = a.Created;
  if (a.LastModified != 0) out.LastModifiedOn = a.LastModified;
  if (!a.LastModifiedBy.empty()) {
    auto user = idAfter(a.LastModifiedBy, "/user/");
    if (!user) return std::unexpected(errors::Validation("annotation", "last_modified_by", a.LastModifiedBy));
    out.LastModifiedBy = *user;
  }
  return out;
}

// Row 12 last modified by user 7 gives "/annotation/12" and "/user/7"; with no stored user the
// text stays empty. RelatedMetrics is left absent for the caller to fill, and until then ToJSON
// writes it as an empty array.
Annotation annotationFromDB(const db::Annotation& a) {
  Annotation out;
  out.CID = std::string(kAnnotationPrefix) + std::to_string(a.AnnotationID);
  out.Category = a.AnnotationCategory;
  out.Created = a.CreatedOn.value_or(0);
  out.Description = a.Description;
  out.LastModified = a.LastModifiedOn.value_or(0);
  if (a.LastModifiedBy) out.LastModifiedBy = "/user/" + std::to_string(*a.LastModifiedBy);
  out.Start = a.StartOn;
  out.Stop = a.StopOn;
  out.Title = a.Title;
  return out;
}

}  // namespace dravik::annotation
