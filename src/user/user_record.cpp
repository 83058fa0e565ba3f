/*
 * Moves a user between its JSON form, the User record and the stored database rows. Reading JSON
 * accepts absent and null fields, but a wrong type ends the read with a text naming the field.
 * ToJSON writes the same keys that FromJSON looks up, so a key changed in one must change in the
 * other.
 */
#include <nlohmann/json.hpp>

#include "user/user.h"

namespace dravik::user {
namespace {

// Reads a text field; absent and null leave it empty.
bool readText(const json::Value& object, const char* key, std::string& out, std::string& failure) {
  // On absent or null, out is not touched, so the field stays empty only because the caller passes
  // a fresh User.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) {
    failure = std::string("cannot read ") + it->type_name() + " into the user field " + key + " of type string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

json::Value User::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  // Built as an object up front: a default json value is null, so a user without contacts would
  // otherwise be written as null instead of {}.
  json::Value contacts = json::Value::object();
  for (const auto& [method, info] : ContactInfo) contacts[method] = info;
  out["contact_info"] = std::move(contacts);
  out["email"] = Email;
  out["firstname"] = Firstname;
  out["lastname"] = Lastname;
  return out;
}

std::expected<User, std::string> User::FromJSON(const json::Value& value) {
  if (value.is_null()) return User{};
  if (!value.is_object()) return std::unexpected(std::string("cannot read ") + value.type_name() + " into a user");
  User user;
  std::string failure;
  // The || chain stops at the first bad field, so failure holds that field's text: {"email": 5}
  // gives "cannot read number into the user field email of type string".
  if (!readText(value, "_cid", user.CID, failure) || !readText(value, "email", user.Email, failure) ||
      !readText(value, "firstname", user.Firstname, failure) || !readText(value, "lastname", user.Lastname, failure)) {
    return std::unexpected(failure);
  }
  if (auto it = value.find("contact_info"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) {
      return std::unexpected(std::string("cannot read ") + it->type_name() +
                             " into the user field contact_info of type map of texts");
    }
    for (const auto& [method, info] : it->items()) {
      // Stricter than the fields above: a null entry is refused here, not read as empty.
      if (!info.is_string()) {
        return std::unexpected(std::string("cannot read ") + info.type_name() + " into the contact_info entry " +
                               method + " of type string");
      }
      user.ContactInfo[method] = info.get<std::string>();
    }
  }
  return user;
}

User User::FromStored(const db::User& stored, const std::vector<db::UserContactInfo>& contacts) {
  User user;
  user.CID = std::string(kUserPrefix) + std::to_string(stored.UserID);
  user.Email = stored.Email.value_or("");
  user.Firstname = stored.Firstname.value_or("");
  user.Lastname = stored.Lastname.value_or("");
  // Rows sharing a contact method overwrite each other, so the last one in the vector wins.
  for (const auto& row : contacts) user.ContactInfo[row.ContactMethod] = row.ContactInfo;
  return user;
}

}  // namespace dravik::user
