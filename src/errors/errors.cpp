/*
 * Builds, chains, compares and prints the program's error values. New fills in code, status,
 * message, procedure, host and time, and the Wrap overloads and WrapForeign all go through it
 * before linking an inner error through Err. Wrapping an Error keeps the innermost code, status
 * and time, while each layer adds its own message and place. AppendJSON walks that chain
 * recursively, and Text, Equal and ErrorHas all rest on the JSON it writes, so a change to its
 * format also changes comparisons and searches.
 */
#include "errors/errors.h"

#include <unistd.h>

#include <chrono>

#include "json/json.h"
#include "request/context.h"

namespace dravik::errors {
namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the status within 200 to 511; anything else, such as 0 or 600, becomes 500.
std::int64_t clampStatus(std::int64_t status) { return status >= 200 && status <= 511 ? status : 500; }

}  // namespace

const std::vector<Code>& AllCodes() {
  static const std::vector<Code> codes{
      ErrInvalidValue,  ErrInvalidRequest,   ErrInvalidHeader,     ErrInvalidParameter, ErrUnauthorized,
      ErrForbidden,     ErrNotFound,         ErrServer,            ErrContext,          ErrContextCanceled,
      ErrContextTimeout, ErrContextTerminated, ErrLog,              ErrStats,            ErrTrace,
      ErrProxy,         ErrBuffer,           ErrCache,             ErrClient,           ErrEmail,
      ErrVantrel,       ErrVantrelRateLimit, ErrConfiguration,     ErrDatabase,         ErrParser,
      ErrBRISQ,         ErrMQ,               ErrMaintenance,       ErrUnavailable,      ErrNotImplemented};
  return codes;
}

const std::string& HostName() {
  // The name is looked up once and kept for the life of the process. The zeroed buffer and the
  // size less one guarantee a closing NUL even if the name is cut. On failure the name is empty,
  // and AppendJSON then leaves "server" out.
  static const std::string name = [] {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

std::string ProcedureName(const std::source_location& where) {
  // Turns a signature into a short dotted name: "int dravik::email::f(int)" is cut at the
  // parenthesis, loses "int " and the leading "dravik::", and ends as "email.f". Angle brackets
  // are counted so that blanks and parentheses within template arguments do not cut it.
  std::string_view full = where.function_name();
  // Cut the parameter list: the first '(' outside template brackets.
  int depth = 0;
  size_t end = full.size();
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = full.substr(0, end);
  // The return type stands before the name, separated by a blank outside template brackets.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == ' ' && depth == 0) start = i + 1;
  }
  std::string_view name = head.substr(start);
  if (name.starts_with("dravik::")) name.remove_prefix(8);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  // Anonymous namespaces say nothing about where a failure came from.
  for (std::string_view anon : {"{anonymous}.", "(anonymous namespace)."}) {
    // The patterns end in a dot because "::" has already been replaced at this point.
    for (auto at = out.find(anon); at != std::string::npos; at = out.find(anon)) out.erase(at, anon.size());
  }
  return out;
}

// The wrappers below pass where on explicitly, so Proc names the place they were given and not a
// line of their own.
Error New(const Code& code, std::string message, std::source_location where) {
  Error e;
  e.CodeName = std::string(code.Name);
  e.Status = clampStatus(code.Status);
  e.Msg = std::move(message);
  e.Proc = ProcedureName(where);
  e.Svr = HostName();
  e.Time = nowSeconds();
  return e;
}

Error Wrap(const Error& inner, const Code& code, std::string message, std::source_location where) {
  Error e = New(code, std::move(message), where);
  e.Err = std::make_shared<const Error>(inner);
  // The inner error's code, status and time replace those New has just set, so a 404 wrapped with
  // a 500 code stays a 404. The code argument has no effect on the result here.
  e.CodeName = inner.CodeName;
  e.Status = inner.Status;
  e.Time = inner.Time;
  return e;
}

Error Wrap(const std::optional<Error>& inner, const Code& code, std::string message, std::source_location where) {
  // With nothing to wrap, the outer code and status stand and Err stays empty.
  if (!inner) return New(code, std::move(message), where);
  return Wrap(*inner, code, std::move(message), where);
}

Error WrapForeign(Foreign foreign, const Code& code, std::string message, std::source_location where) {
  Error e = New(code, std::move(message), where);
  auto inner = std::make_shared<Error>();
  // The text is copied before foreign is moved from. Foreign errors have no code of their own, so
  // here, unlike in Wrap, the outer error keeps the code passed in.
  inner->Msg = foreign.text;
  inner->foreign = std::make_shared<const Foreign>(std::move(foreign));
  e.Err = std::move(inner);
  return e;
}

Error Wrap(const std::exception& ex, const Code& code, std::string message, std::source_location where) {
  return WrapForeign(Foreign{ex.what(), {}}, code, std::move(message), where);
}

Error Wrap(std::error_code ec, const Code& code, std::string message, std::source_location where) {
  // The error_code is kept beside its text, so the numeric value is still there for code that
  // inspects foreign.
  return WrapForeign(Foreign{ec.message(), ec}, code, std::move(message), where);
}

Error Error::Wrap(const Error& inner, std::source_location where) const {
  // Uses this error as a pattern for a new one. As Wrap then takes code and status from inner,
  // only Msg carries over from here.
  return errors::Wrap(inner, Code{CodeName, Status}, Msg, where);
}

void Error::AppendJSON(std::string& out) const {
  out += '{';
  bool first = true;
  // Writes the comma before every key but the first, which lets any field be left out. Empty texts
  // and zero numbers are omitted, so an error with nothing set prints as {}.
  auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  };
  if (!CodeName.empty()) {
    key("code");
    json::AppendQuoted(out, CodeName);
  }
  if (Status != 0) {
    key("status");
    out += std::to_string(Status);
  }
  if (!Msg.empty()) {
    key("message");
    json::AppendQuoted(out, Msg);
  }
  if (!Proc.empty()) {
    key("procedure");
    json::AppendQuoted(out, Proc);
  }
  if (!Svr.empty()) {
    key("server");
    json::AppendQuoted(out, Svr);
  }
  if (Time != 0) {
    key("time");
    out += std::to_string(Time);
  }
  if (Err) {
    key("error");
    Err->AppendJSON(out);
  }
  if (!Errors.empty()) {
    key("errors");
    out += '[';
    for (size_t i = 0; i < Errors.size(); ++i) {
      if (i) out += ',';
      // An empty entry is written as null, which keeps the others at their positions.
      if (Errors[i]) Errors[i]->AppendJSON(out);
      else out += "null";
    }
    out += ']';
  }
  out += '}';
}

std::string Error::Text() const {
  std::string out;
  AppendJSON(out);
  return out;
}

Error Error::Copy() const {
  Error c;
  c.CodeName = CodeName;
  c.Status = Status;
  c.Msg = Msg;
  c.Proc = Proc;
  c.Svr = Svr;
  c.Time = Time;
  // The nested errors are shared, not cloned. Copy leaves foreign out and Equal does not compare
  // it, so a copy still equals its source.
  c.Err = Err;
  c.Errors = Errors;
  return c;
}

bool Error::Equal(const Error* other) const {
  if (other == nullptr) return false;
  if (other == this) return true;
  if (CodeName != other->CodeName || Status != other->Status || Msg != other->Msg || Proc != other->Proc ||
      Svr != other->Svr || Time != other->Time) {
    return false;
  }
  // Both sides must have an inner error or both must lack one; this also makes the dereference on
  // the next line valid. Nested errors are compared by their JSON, so two separate objects with
  // the same content are equal.
  if (static_cast<bool>(Err) != static_cast<bool>(other->Err)) return false;
  if (Err && Err->Text() != other->Err->Text()) return false;
  if (Errors.size() != other->Errors.size()) return false;
  for (size_t i = 0; i < Errors.size(); ++i) {
    std::string a = Errors[i] ? Errors[i]->Text() : "null";
    std::string b = other->Errors[i] ? other->Errors[i]->Text() : "null";
    if (a != b) return false;
  }
  return true;
}

std::optional<Error> Context(const request::Context& ctx, std::source_location where) {
  // Gives no error while the context is live. The return after the switch catches a value that
  // matches none of the cases.
  switch (ctx.Err()) {
    case request::ContextErr::None:
      return std::nullopt;
    case request::ContextErr::Canceled:
      return WrapForeign(Foreign{"context canceled", {}}, ErrContextCanceled, "context canceled", where);
    case request::ContextErr::DeadlineExceeded:
      return WrapForeign(Foreign{"context deadline exceeded", {}}, ErrContextTimeout, "context timeout exceeded",
                         where);
  }
  return WrapForeign(Foreign{"context terminated", {}}, ErrContextTerminated, "context terminated", where);
}

bool ErrorHas(const Error* err, std::string_view text) {
  if (err == nullptr) return false;
  // Searches the whole JSON, so codes, procedure names and nested messages match as well. A quote
  // within a message appears there in its escaped form and must be searched for that way.
  return err->Text().find(text) != std::string::npos;
}

bool ErrorHas(const std::optional<Error>& err, std::string_view text) { return ErrorHas(err ? &*err : nullptr, text); }

}  // namespace dravik::errors
