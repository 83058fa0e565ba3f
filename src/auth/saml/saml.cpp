/*
 * Resolves a SAML session cookie to a user's authentication data. CheckSAMLCookie takes the
 * session token from ParseSAMLCookie and looks in the cache, first for an entry with a user id and
 * then for a stored response. Such a response goes through validateAuthResponse, which decodes the
 * XML, tests the readability of its times, its status and its validity window in that order, and
 * returns the name id for the database lookup. The helpers find elements by namespace and local
 * name, and they yield null nodes that can be searched further without a test.
 */
#include "auth/saml/saml.h"
#include "toolkit/split.h"

#include <vector>

#include <pugixml.hpp>

#include "auth/sign/sign.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "toolkit/parse_number.h"
#include "toolkit/rfc3339.h"
#include "toolkit/url_query.h"

namespace dravik::auth::saml {

namespace {

// Elements are matched by these URIs and not by prefix, because the author of an XML document is
// free to choose prefixes: "samlp:Response" and "p:Response" can be the same element.
constexpr std::string_view kProtocolNS = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view kAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr std::string_view kSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";

// "saml:Assertion" gives "Assertion"; a name without a colon comes back whole.
std::string_view localName(std::string_view qualified) {
  auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The namespace of an element, resolved through the xmlns declarations of it and its ancestors.
std::string_view namespaceOf(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  // "saml:Assertion" is looked up as "xmlns:saml" and a plain "Assertion" as "xmlns", the default
  // namespace.
  std::string attr = colon == std::string_view::npos ? std::string("xmlns")
                                                     : "xmlns:" + std::string(name.substr(0, colon));
  // Walking outwards from the element lets the nearest declaration win, as XML scoping demands.
  // The returned view points into the document's memory and must not outlive it.
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (n.type() != pugi::node_element) break;
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  // An undeclared prefix yields an empty namespace, which equals neither of the constants above,
  // so the element is not recognised.
  return {};
}

// A null node is not of type node_element and so never matches, which lets callers pass the result
// of a failed search.
bool isElement(const pugi::xml_node& node, std::string_view ns, std::string_view local) {
  return node.type() == pugi::node_element && localName(node.name()) == local && namespaceOf(node) == ns;
}

// Looks at direct children only and returns the first match; later duplicates are ignored. A null
// parent has no children and gives a null node again.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view ns, std::string_view local) {
  for (pugi::xml_node c : parent.children())
    if (isElement(c, ns, local)) return c;
  return {};
}

// A time attribute: the zero time when absent; none when present but not RFC 3339.
std::optional<std::optional<TimePoint>> timeAttribute(const pugi::xml_node& node, const char* name) {
  pugi::xml_attribute a = node.attribute(name);
  // The outer optional says whether the attribute is readable, the inner one whether it is there.
  // Testing the result with "!" therefore catches a malformed value and lets an absent attribute
  // pass.
  if (!a) return std::optional<TimePoint>{};
  auto parsed = toolkit::ParseRFC3339(a.value());
  if (!parsed) return std::nullopt;
  return std::optional<TimePoint>{parsed->time};
}

// Every time attribute of the record must read, as the decoder of the record requires.
bool timesReadable(const pugi::xml_node& response) {
  if (!timeAttribute(response, "IssueInstant")) return false;
  pugi::xml_node assertion = child(response, kAssertionNS, "Assertion");
  // A missing assertion is no reading error; validateAuthResponseAt refuses it later with a
  // message of its own.
  if (!assertion) return true;
  if (!timeAttribute(assertion, "IssueInstant")) return false;
  if (auto conditions = child(assertion, kAssertionNS, "Conditions")) {
    if (!timeAttribute(conditions, "NotBefore") || !timeAttribute(conditions, "NotOnOrAfter")) return false;
  }
  if (auto subject = child(assertion, kAssertionNS, "Subject")) {
    // Goes through every SubjectConfirmation rather than the first alone, so one bad time in a
    // later one also makes the response unreadable.
    for (pugi::xml_node c : subject.children()) {
      if (!isElement(c, kAssertionNS, "SubjectConfirmation")) continue;
      if (auto data = child(c, kAssertionNS, "SubjectConfirmationData"))
        if (!timeAttribute(data, "NotBefore") || !timeAttribute(data, "NotOnOrAfter")) return false;
    }
  }
  return true;
}

}  // namespace

errors::Result<Credentials> ParseSAMLCookie(std::string_view cookie) {
  // Decoding comes before splitting, so escaped colons separate fields too:
  // "saml%3Dsaml%3Aann%3At1" gives the user name "ann" and the token "t1".
  auto decoded = toolkit::QueryUnescape(cookie);
  if (!decoded)
    return std::unexpected(errors::WrapForeign({decoded.error().message, {}}, errors::ErrInvalidValue,
                                               "unable to unescape SAML cookie value"));
  auto fields = toolkit::SplitAll(*decoded, ':');
  if (fields.size() < 3)
    return std::unexpected(errors::New(errors::ErrInvalidValue, "failed to parse SAML authentication cookie"));
  if (fields[0] != "saml=saml" || fields[1].empty() || fields[2].empty())
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid SAML authentication cookie"));
  Credentials creds;
  creds.Username = std::string(fields[1]);
  creds.Token = std::string(fields[2]);
  return creds;
}

errors::Result<std::string> validateAuthResponse(std::string_view value) {
  return validateAuthResponseAt(value, std::chrono::system_clock::now());
}

errors::Result<std::string> validateAuthResponseAt(std::string_view value, TimePoint now) {
  auto bytes = sign::Base64StdDecode(value);
  if (!bytes) return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to read response into buffer"));

  pugi::xml_document doc;
  // The declared character set is not converted: the bytes are read as they are.
  auto parsed = doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node response = doc.document_element();
  // The order matters: the root is examined only after a successful parse, and the times only once
  // the root is known to be a protocol Response.
  if (!parsed || !isElement(response, kProtocolNS, "Response") || !timesReadable(response))
    return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to decode SAML response"));

  pugi::xml_node status = child(response, kProtocolNS, "Status");
  pugi::xml_node code = child(status, kProtocolNS, "StatusCode");
  // A missing Status, StatusCode or Value attribute ends up as an empty string here, so one test
  // covers all three.
  std::string_view codeValue = code.attribute("Value").value();
  if (codeValue.empty()) return std::unexpected(errors::New(errors::ErrForbidden, "invalid status for SAML response"));
  if (codeValue != kSuccess)
    return std::unexpected(
        errors::New(errors::ErrForbidden, "SAML response contains an error status " + std::string(codeValue)));

  pugi::xml_node assertion = child(response, kAssertionNS, "Assertion");
  pugi::xml_node conditions = assertion ? child(assertion, kAssertionNS, "Conditions") : pugi::xml_node();
  if (!assertion || !conditions)
    return std::unexpected(errors::New(errors::ErrForbidden, "invalid assertion conditions"));

  // The outer optionals may be dereferenced because timesReadable has already accepted these
  // attributes of the same first Assertion and Conditions. Dropping that call would make this
  // undefined for a malformed time.
  TimePoint notBefore = timeAttribute(conditions, "NotBefore")->value_or(TimePoint{});
  TimePoint notOnOrAfter = timeAttribute(conditions, "NotOnOrAfter")->value_or(TimePoint{});
  if (now < notBefore)
    return std::unexpected(errors::New(errors::ErrForbidden, "now is before 'not before' condition"));
  // The window is half open: with NotBefore 10:00:00 and NotOnOrAfter 10:05:00, 10:00:00 is
  // accepted and 10:05:00 refused. An absent NotBefore becomes the epoch and sets no lower limit
  // in practice, whereas an absent NotOnOrAfter becomes the epoch and refuses the response.
  if (now >= notOnOrAfter)
    return std::unexpected(errors::New(errors::ErrForbidden, "now is after 'not after' condition"));

  pugi::xml_node subject = child(assertion, kAssertionNS, "Subject");
  pugi::xml_node nameID = subject ? child(subject, kAssertionNS, "NameID") : pugi::xml_node();
  if (!subject || !nameID)
    return std::unexpected(errors::New(errors::ErrForbidden, "invalid assertion subject information"));
  // Copied into a string because the document that owns the text is destroyed on return.
  return std::string(nameID.text().get());
}

// The cache may be null, which ends in a refusal, but db is dereferenced without a test and must
// be valid whenever a cache is passed.
errors::Result<db::AuthData> CheckSAMLCookie(const request::Context& ctx, cache::MemcacheClient* cache, AuthDB* db,
                                             std::string_view cookie, std::int32_t accountID) {
  auto creds = ParseSAMLCookie(cookie);
  if (!creds) return std::unexpected(errors::Wrap(creds.error(), errors::ErrInvalidValue, "failed to parse SAML cookie"));

  if (cache != nullptr) {
    auto session = cache->Get(ctx, cache::KeyAuthSAML(creds->Token));
    // This entry takes precedence over the stored response, whose validity window is then not
    // consulted. A failed lookup or an empty entry falls through to the response.
    if (session && !session->Value.empty()) {
      std::string_view value = session->Value;
      // "42:ann" gives 42, and so does "42" alone, since substr takes the whole text when there is
      // no colon.
      auto uid = toolkit::ParseDecimalInt32(value.substr(0, value.find(':')));
      if (!uid) return std::unexpected(errors::New(errors::ErrUnauthorized, "failed to get uid from cached session"));
      auto data = db->GetAuthDataFromUserID(ctx, *uid, accountID);
      if (!data)
        return std::unexpected(
            errors::Wrap(data.error(), errors::ErrUnauthorized, "failed to get user by user id from database"));
      return data;
    }
  }

  if (cache == nullptr)
    return std::unexpected(errors::New(errors::ErrUnauthorized, "unable to fetch SAML response from cache"));
  auto xml = cache->Get(ctx, cache::KeyAuthSAMLXML(creds->Token));
  if (!xml)
    return std::unexpected(errors::Wrap(xml.error(), errors::ErrUnauthorized, "unable to fetch SAML response from cache"));
  if (xml->Value.empty()) return std::unexpected(errors::New(errors::ErrUnauthorized, "no SAML response available"));

  // The outcome is not written back to the cache here, so a session without a user id entry has
  // its response validated again on each check.
  auto nameID = validateAuthResponse(xml->Value);
  if (!nameID)
    return std::unexpected(
        errors::Wrap(nameID.error(), errors::ErrForbidden, "invalid saml response received from cache"));
  auto data = db->GetAuthDataFromExternalID(ctx, *nameID, "saml", accountID);
  if (!data)
    return std::unexpected(errors::Wrap(data.error(), errors::ErrForbidden, "cannot pull external user from database"));
  return data;
}

}  // namespace dravik::auth::saml
