/*
 * Reads a Message from JSON, turns it into the two forms in which it is sent, and shapes the
 * outcome of a send. FromJSON checks the kind of each known member; SparkPost() then builds the
 * JSON body for the HTTP API, and Bytes() the header lines and content for SMTP. Both leave the
 * message unchanged, but the SMTP text does not carry the BCC addresses, the template name or its
 * data. A Response collects errors of two kinds, which ToJSON lists as JSON and AsError nests
 * under a single error.
 */
#include "email/message.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "toolkit/parse_number.h"

namespace dravik::email {
namespace {

// Text of nothing but whitespace gives an empty string. The early return is needed because the
// length computed below has no meaning when nothing was found.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

json::Value textList(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// One item that is not a text, null included, refuses the whole list. An empty array is accepted
// and gives an empty list.
std::expected<std::vector<std::string>, std::string> readTextList(const json::Value& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(fmt::format("{} must be a list of texts", key));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(fmt::format("{} must be a list of texts", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::map<std::string, std::string>, std::string> readTextMap(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::unexpected(fmt::format("{} must be an object of texts", key));
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return std::unexpected(fmt::format("{} must be an object of texts", key));
    out[name] = value.get<std::string>();
  }
  return out;
}

json::Value textMap(const std::map<std::string, std::string>& m) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

void appendLine(std::string& out, std::string_view line) {
  out += line;
  out += "\r\n";
}

// Parses Text() again so that a JSON text nests as a structure and not as a quoted string. When it
// does not parse, Msg stands in as a plain JSON string.
json::Value errorJSON(const errors::Error& err) {
  auto doc = json::Read(err.Text());
  return doc ? std::move(*doc) : json::Value(err.Msg);
}

}  // namespace

json::Value Attachment::ToJSON() const { return json::Value{{"name", Name}, {"type", Type}, {"data", Data}}; }

json::Value Address::ToJSON() const {
  json::Value out = json::Value::object();
  out["email"] = Email;
  if (!Name.empty()) out["name"] = Name;
  if (!HeaderTo.empty()) out["header_to"] = HeaderTo;
  return out;
}

// "Ann <x>" splits at the "<": the name "Ann " is trimmed to "Ann", and "x>" loses its bracket to
// become the address "x". Without a "<" the text is taken as it is, surrounding spaces included.
Address ParseAddress(std::string_view text) {
  const auto lt = text.find('<');
  if (lt == std::string_view::npos) return Address{.Email = std::string(text)};
  std::string_view rest = text.substr(lt + 1);
  while (!rest.empty() && (rest.front() == '<' || rest.front() == '>')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '<' || rest.back() == '>')) rest.remove_suffix(1);
  return Address{.Email = std::string(rest), .Name = trim(text.substr(0, lt))};
}

json::Value MessageInfo::ToJSON() const {
  json::Value out = json::Value::object();
  out["to"] = To ? textList(*To) : json::Value();
  if (!CC.empty()) out["cc"] = textList(CC);
  if (!BCC.empty()) out["bcc"] = textList(BCC);
  if (!Template.empty()) out["template"] = Template;
  if (!From.empty()) out["from"] = From;
  if (!ReplyTo.empty()) out["reply_to"] = ReplyTo;
  if (!Subject.empty()) out["subject"] = Subject;
  return out;
}

// The values are matched by position, so their order must follow the declaration of MessageInfo.
// Several neighbours share a type, and swapping them would still compile.
MessageInfo Message::Info() const { return MessageInfo{To, CC, BCC, Template, From, ReplyTo, Subject}; }

// Entries are counted, not distinct addresses: one listed in both To and CC counts twice, just as
// SparkPost() makes two recipients of it.
std::size_t Message::RecipientCount() const { return (To ? To->size() : 0) + CC.size() + BCC.size(); }

json::Value Message::ToJSON() const {
  json::Value out = Info().ToJSON();
  if (!Body.empty()) out["body"] = Body;
  if (!Headers.empty()) out["headers"] = textMap(Headers);
  if (!Parts.empty()) out["parts"] = textMap(Parts);
  if (Data && !Data->empty()) out["data"] = *Data;
  if (!Attachments.empty()) {
    json::Value list = json::Value::array();
    for (const auto& a : Attachments) list.push_back(a.ToJSON());
    out["attachments"] = std::move(list);
  }
  return out;
}

// Members with unknown names are ignored. The first member of a wrong kind ends the reading, and
// the caller gets only its text, not a partly filled message.
std::expected<Message, std::string> Message::FromJSON(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("an e-mail request must be an object");
  Message m;
  // A null member counts as absent: {"to": null} leaves To unset, while {"to": []} sets it to an
  // empty list.
  auto present = [&](std::string_view key) -> const json::Value* {
    auto it = v.find(key);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  };
  // The null pointer stands for "to", whose target is an optional and not a plain list. The braced
  // list needs pairs of one type, so that target is handled apart inside the loop.
  for (auto [key, list] : {std::pair{"to", (std::vector<std::string>*)nullptr}, std::pair{"cc", &m.CC},
                           std::pair{"bcc", &m.BCC}}) {
    if (const auto* item = present(key)) {
      auto read = readTextList(*item, key);
      if (!read) return std::unexpected(read.error());
      if (list == nullptr) {
        m.To = std::move(*read);
      } else {
        *list = std::move(*read);
      }
    }
  }
  for (auto [key, text] : {std::pair{"template", &m.Template}, std::pair{"from", &m.From},
                           std::pair{"reply_to", &m.ReplyTo}, std::pair{"subject", &m.Subject},
                           std::pair{"body", &m.Body}}) {
    if (const auto* item = present(key)) {
      if (!item->is_string()) return std::unexpected(fmt::format("{} must be a text", key));
      *text = item->get<std::string>();
    }
  }
  for (auto [key, map] : {std::pair{"headers", &m.Headers}, std::pair{"parts", &m.Parts}}) {
    if (const auto* item = present(key)) {
      auto read = readTextMap(*item, key);
      if (!read) return std::unexpected(read.error());
      *map = std::move(*read);
    }
  }
  if (const auto* data = present("data")) {
    if (!data->is_object()) return std::unexpected("data must be an object");
    m.Data = *data;
  }
  if (const auto* list = present("attachments")) {
    if (!list->is_array()) return std::unexpected("attachments must be a list");
    for (const auto& a : *list) {
      if (!a.is_object()) return std::unexpected("attachments must be a list of objects");
      Attachment att;
      // Missing or null members stay empty. Data is taken as given; whether it is base64 is not
      // checked here.
      for (auto [key, text] : {std::pair{"name", &att.Name}, std::pair{"type", &att.Type}, std::pair{"data", &att.Data}}) {
        auto it = a.find(key);
        if (it == a.end() || it->is_null()) continue;
        if (!it->is_string()) return std::unexpected(fmt::format("attachment {} must be a text", key));
        *text = it->get<std::string>();
      }
      m.Attachments.push_back(std::move(att));
    }
  }
  return m;
}

errors::Result<std::string> Message::SparkPost() const {
  json::Value body = json::Value::object();
  body["options"] = json::Value{{"click_tracking", true}, {"open_tracking", true}, {"transactional", true}};
  if (!Template.empty()) body["campaign_id"] = Template;
  if (Data) body["substitution_data"] = *Data;

  std::vector<email::Address> recipients;
  std::string headerTo;
  if (To) {
    for (const auto& t : *To) {
      recipients.push_back(ParseAddress(t));
      // Keeps the first To address that is not empty. With To [A, B] and CC [C] there are three
      // recipients, and only C gets a header_to, which is A. Without such an address header_to is
      // left out.
      if (headerTo.empty()) headerTo = recipients.back().Email;
    }
  }
  for (const auto* list : {&CC, &BCC}) {
    for (const auto& c : *list) {
      auto a = ParseAddress(c);
      a.HeaderTo = headerTo;
      recipients.push_back(std::move(a));
    }
  }
  json::Value list = json::Value::array();
  for (const auto& r : recipients) list.push_back(json::Value{{"address", r.ToJSON()}});
  body["recipients"] = std::move(list);

  json::Value content = json::Value::object();
  // The stored template is named only when the message has no subject of its own. With a subject,
  // the content comes from the message and Template serves just as the campaign_id.
  if (!Template.empty() && Subject.empty()) content["template_id"] = Template;
  if (!From.empty()) content["from"] = From;
  if (!ReplyTo.empty()) content["reply_to"] = ReplyTo;
  if (!Subject.empty()) content["subject"] = Subject;
  std::map<std::string, std::string> headers = Headers;
  // Replaces a "CC" entry from Headers, on the copy only. BCC gets no such header, since that
  // would show its addresses to the other recipients.
  if (!CC.empty()) headers["CC"] = join(CC, ",");
  if (!headers.empty()) content["headers"] = textMap(headers);
  std::optional<std::string> text, html, amp;
  // Body is taken first so that a "text/plain" part can replace it. Parts of types other than the
  // three tested below do not enter the request.
  if (!Body.empty()) text = Body;
  for (const auto& [type, value] : Parts) {
    if (type == "text/plain") text = value;
    if (type == "text/html") html = value;
    if (type == "text/x-amp-html") amp = value;
  }
  if (text) content["text"] = *text;
  if (html) content["html"] = *html;
  if (amp) content["amp_html"] = *amp;
  if (!Attachments.empty()) {
    json::Value atts = json::Value::array();
    for (const auto& a : Attachments) atts.push_back(a.ToJSON());
    content["attachments"] = std::move(atts);
  }
  body["content"] = std::move(content);

  // Subject and From are required only of a message without a template. The test comes after the
  // body is built, and on failure that body is dropped.
  if (Template.empty()) {
    if (Subject.empty()) return std::unexpected(errors::New(errors::ErrEmail, "invalid email message: missing subject"));
    if (From.empty()) return std::unexpected(errors::New(errors::ErrEmail, "invalid email message: missing from"));
  }
  return json::Write(body, {.escapeHTML = false});
}

// Thirty random bytes at two hex digits each give a boundary of 60 characters, within the 70 that
// MIME allows. It must not occur in the content, where it would end a part early, and randomness
// makes that very unlikely.
std::string Message::Bytes() const {
  unsigned char random[30];
  if (RAND_bytes(random, sizeof random) != 1) return Bytes(std::string(60, '0'));
  std::string boundary;
  for (unsigned char b : random) boundary += fmt::format("{:02x}", b);
  return Bytes(boundary);
}

std::string Message::Bytes(std::string_view boundary) const {
  std::string out;
  appendLine(out, "Subject: " + Subject);
  appendLine(out, "To: " + (To ? join(*To, ",") : std::string()));
  if (!CC.empty()) appendLine(out, "CC: " + join(CC, ","));
  if (!ReplyTo.empty()) appendLine(out, "Reply-To: " + ReplyTo);
  for (const auto& [name, value] : Headers) appendLine(out, name + ": " + value);
  appendLine(out, "MIME-Version: 1.0");

  // A message without parts and attachments is sent as a single plain text, and the boundary is
  // not used. With an empty Body, only the headers and the blank line that ends them remain.
  if (Attachments.empty() && Parts.empty()) {
    if (!Body.empty()) {
      appendLine(out, "Content-Type: text/plain; charset=utf-8");
      appendLine(out, "Content-Disposition: inline");
    }
    appendLine(out, "");
    out += Body;
    return out;
  }
  appendLine(out, fmt::format("Content-Type: multipart/mixed; boundary={}", boundary));
  appendLine(out, "");
  // Writes the delimiter line, the part's headers, a blank line and the content. In MIME the line
  // break after the content belongs to the next delimiter, so it does not become part of the
  // content.
  auto part = [&](std::initializer_list<std::string> headers, std::string_view content) {
    appendLine(out, fmt::format("--{}", boundary));
    for (const auto& h : headers) appendLine(out, h);
    appendLine(out, "");
    appendLine(out, content);
  };
  // Body becomes a part of its own, even beside a "text/plain" part, whereas in SparkPost() that
  // part takes its place. The Parts follow in the map's key order, so "text/html" comes before
  // "text/plain".
  if (!Body.empty()) part({"Content-Type: text/plain; charset=utf-8", "Content-Disposition: inline"}, Body);
  for (const auto& [type, content] : Parts) {
    part({"Content-Type: " + type + "; charset=utf-8", "Content-Disposition: inline"}, content);
  }
  for (const auto& a : Attachments) {
    part({"Content-Type: " + a.Type, "Content-Transfer-Encoding: base64", "Content-Disposition: attachment; filename=" + a.Name},
         a.Data);
  }
  appendLine(out, fmt::format("--{}--", boundary));
  return out;
}

json::Value Response::ToJSON() const {
  json::Value out = json::Value::object();
  if (!Errors.empty()) {
    json::Value list = json::Value::array();
    for (const auto& e : Errors) {
      if (const auto* own = std::get_if<errors::Error>(&e)) {
        list.push_back(errorJSON(*own));
      } else {
        list.push_back(std::get<json::Value>(e));
      }
    }
    out["errors"] = std::move(list);
  }
  // Results that are not an object are left out too, not just empty ones.
  if (Results.is_object() && !Results.empty()) out["results"] = Results;
  return out;
}

errors::Error Response::AsError() const {
  errors::Error out = errors::New(errors::ErrEmail, "unable to send email");
  for (const auto& e : Errors) {
    if (const auto* own = std::get_if<errors::Error>(&e)) {
      out.Errors.push_back(std::make_shared<const errors::Error>(*own));
      continue;
    }
    // An answer of the mail service is usable when it is an object with a text "message"; others
    // are skipped, so the error may end up with nothing nested. The message "a" with the
    // description "b" and the code "7001" gives the text "a: b" and the status 7001. Without a
    // code given as a text that parses, the status stays that of ErrEmail.
    const auto& v = std::get<json::Value>(e);
    if (!v.is_object()) continue;
    auto message = v.find("message");
    if (message == v.end() || !message->is_string()) continue;
    std::string text = message->get<std::string>();
    if (auto d = v.find("description"); d != v.end() && d->is_string()) text += ": " + d->get<std::string>();
    errors::Error nested = errors::New(errors::ErrEmail, std::move(text));
    // The mail service's own codes (such as 1902) are kept as they are, outside the HTTP range.
    if (auto c = v.find("code"); c != v.end() && c->is_string()) {
      if (auto code = toolkit::ParseDecimalInt32(c->get<std::string>())) nested.Status = *code;
    }
    out.Errors.push_back(std::make_shared<const errors::Error>(std::move(nested)));
  }
  return out;
}

// For 3 recipients the results read 3 rejected and 0 accepted. The caller passes the count because
// a Response keeps no link to its message.
Response Response::Failed(std::size_t recipients, ResponseError err) {
  Response r;
  r.Results["total_rejected_recipients"] = recipients;
  r.Results["total_accepted_recipients"] = 0;
  r.Errors.push_back(std::move(err));
  return r;
}

}  // namespace dravik::email
