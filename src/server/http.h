// The HTTP exchange as every handler of every resource sees it: a request with its headers, body
// and context, a response writer, and the handler type the routers, the chain and the resource
// dispatchers pass around. Nothing here knows about the network library underneath.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "toolkit/url_query.h"

namespace dravik::server {

// Header fields whose names match without regard to case. A name keeps the spelling it was first
// set with; a field may hold several values, in the order they were added.
class Headers {
 public:
  struct Field {
    std::string Name;
    std::vector<std::string> Values;
  };

  // The first value of the field, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of the field; empty when it is absent.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string value);
  // Adds one more value to the field.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;

  std::vector<Field> fields_;
};

// Case-insensitive comparison of header names (ASCII).
bool HeaderNameEqual(std::string_view a, std::string_view b);

// One received request. Stages of the chain change it on its way in: the routers rewrite the path,
// the chain puts values into the context and writes request headers for later stages.
class Request {
 public:
  std::string Method;      // as received: "GET", "POST", ...
  std::string RequestURI;  // the target as received, path and query: "/v2/account/5?x=1"
  std::string Path;        // the percent-decoded path, which the routers may rewrite
  std::string RawPath;     // the path as received (still escaped); empty when equal to Path
  std::string RawQuery;    // the text after "?", undecoded
  std::string Host;        // the Host header
  std::string Proto = "HTTP/1.1";
  std::string RemoteAddr;  // the connection's peer, "ip:port" ("[ip]:port" for IPv6)
  Headers Header;
  request::Context Ctx;

  using DecodedQuery = std::expected<toolkit::QueryValues, toolkit::URLQueryError>;
  // The decoded query; a query that does not decode gives the failure's message.
  DecodedQuery Query() const { return ParsedQuery(); }
  // The same without a copy: decoded once per query text (RawQuery may be rewritten: a changed
  // text is decoded again), valid until RawQuery changes or the next call after it did. The first
  // read happens in the chain, on the request's own thread.
  const DecodedQuery& ParsedQuery() const;
  // The first value of the query parameter, or the empty text (also when the query does not
  // decode).
  std::string QueryValue(std::string_view name) const;

  // The body as the server read it. A body that went over the request size limit is an error
  // ("request body too large", status 413), and the connection is closed after the answer.
  errors::Result<std::string_view> Body() const;
  // Replaces the body by the given bytes (a read that succeeded, or a test's body).
  void SetBody(std::string body);
  // Marks the body as over the size limit: every read of it then fails.
  void SetBodyTooLarge();
  bool BodyTooLarge() const { return bodyTooLarge_; }

  // A body still in the caller's socket: the listener first runs the chain on the header alone,
  // so that a caller it refuses (no credentials, an unknown route) has nothing of its body read or
  // held. The first stage that needs the body admits it instead of going on (AdmitBody), and the
  // listener then reads the body and runs the request again, whole. Reading a pending body fails.
  void SetBodyPending() { bodyPending_ = true; }
  bool BodyPending() const { return bodyPending_; }
  void AdmitBody() { bodyAdmitted_ = true; }
  bool BodyAdmitted() const { return bodyAdmitted_; }

  // The request with a replaced context, as a stage hands it on.
  Request& WithContext(request::Context ctx) {
    Ctx = std::move(ctx);
    return *this;
  }

 private:
  struct QueryCache {
    std::string text;
    DecodedQuery values;
  };

  std::string body_;
  bool bodyTooLarge_ = false;
  bool bodyPending_ = false;
  bool bodyAdmitted_ = false;
  // Several stages and the route read the query of one request.
  mutable std::optional<QueryCache> query_;
};

// The code and status of a body over the size limit.
inline constexpr errors::Code ErrRequestTooLarge{"RequestTooLarge", 413};
// The code and status of a body that did not come in within the listener's time.
inline constexpr errors::Code ErrRequestTimeout{"RequestTimeout", 408};
// The code and status of a header block over the listener's limit.
inline constexpr errors::Code ErrHeaderTooLarge{"RequestHeaderTooLarge", 431};

// The answer to one request. Headers are set before the status is written; the first status
// written wins, and a Write before any status writes 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Appends bytes to the body; fails when the caller is gone.
  virtual errors::Status Write(std::string_view bytes) = 0;
  // The same for a body the caller needs no more: a writer may keep the text rather than a copy
  // (long list answers are tens of KB).
  virtual errors::Status WriteOwned(std::string bytes) { return Write(bytes); }
  // The status written, or 0 while none was.
  virtual int Status() const = 0;
  bool Written() const { return Status() != 0; }
  // Closes the connection once this answer is sent.
  virtual void CloseAfterAnswer() = 0;
};

// A handler answers a request through the writer; routers, stages and routes all have this type.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// A response writer that keeps the answer in memory: the listener sends it once the handler has
// returned, and tests read it directly.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  errors::Status Write(std::string_view bytes) override;
  errors::Status WriteOwned(std::string bytes) override;
  int Status() const override { return status_; }
  void CloseAfterAnswer() override { close_ = true; }

  const Headers& ResponseHeaders() const { return header_; }
  const std::string& Body() const { return body_; }
  // The body, moved out: for the listener, which sends it once and needs the answer no more.
  std::string TakeBody() { return std::move(body_); }
  bool CloseRequested() const { return close_; }
  // Makes every later Write fail, as when the caller went away.
  void SetBroken() { broken_ = true; }

 private:
  Headers header_;
  std::string body_;
  int status_ = 0;
  bool close_ = false;
  bool broken_ = false;
};

// Builds a request for a handler that runs without a listener (tests, internal callers): the
// target is split into path and query as the listener would.
Request NewRequest(std::string method, std::string target, std::string body = {});

// Splits a request target into its decoded path, raw path and raw query. An undecodable path is
// kept as received.
void SetRequestTarget(Request& r, std::string_view target);

// The standard reason phrase of a status ("Not Found"), or the empty text.
std::string_view StatusText(int status);

}  // namespace dravik::server
