// One forwarded attempt: rewrite, dial, exchange, response rewrite, answer; any failure goes to
// the error hook.
#include "server/proxy/reverse.h"

#include "server/proxy/headers.h"

namespace dravik::server::proxy {

namespace {

// Fields of the node's answer that replace the chain's instead of joining them.
bool replacesChainField(std::string_view name) {
  // Adding to a value set earlier in the chain could leave two lengths or types on one answer, so
  // for these the node's value wins.
  return HeaderNameEqual(name, "Content-Type") || HeaderNameEqual(name, "Content-Length") ||
         HeaderNameEqual(name, "Content-Encoding");
}

OutgoingRequest outgoingOf(const Request& r) {
  // A full copy, so the rewrite leaves the caller's request intact for the error hook to retry
  // from.
  OutgoingRequest out;
  out.Ctx = r.Ctx;
  out.Method = r.Method;
  out.Path = r.Path;
  out.RawQuery = r.RawQuery;
  out.HostHeader = r.Host.empty() ? r.Header.Get("Host") : r.Host;
  out.Header = r.Header;
  if (auto body = r.Body()) out.Body = std::string(*body);
  return out;
}

}  // namespace

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  OutgoingRequest out = outgoingOf(r);
  // Each failure leaves through here before anything is written to w, so the error hook is free to
  // answer or to run another attempt. Without a hook the caller gets a bare 502.
  auto fail = [&](const Failure& failure) {
    if (ErrorHandler) return ErrorHandler(w, r, out, failure);
    w.WriteHeader(502);
  };
  // A body that could not be read ends the attempt before a node is contacted.
  if (auto body = r.Body(); !body) return fail(Failure{body.error(), false});

  if (Rewrite) Rewrite(out);
  RemoveHopByHop(out.Header);
  AppendForwardedFor(out.Header, r.RemoteAddr);

  std::expected<Socket, Failure> socket =
      Dial ? Dial(out.Ctx) : DialTCP(out.Ctx, out.Host, out.Scheme, TLSHandshakeTimeout);
  if (!socket) return fail(socket.error());

  auto answer = Exchange(out, std::move(*socket), TLSHandshakeTimeout, MaxResponseSize);
  if (!answer) return fail(answer.error());
  // The node's connection fields apply to its link with this server, not to the caller's.
  RemoveHopByHop(answer->Header);
  if (ModifyResponse) {
    if (auto st = ModifyResponse(*answer, out); !st) return fail(Failure{st.error(), false});
  }

  auto& header = w.Header();
  for (const auto& field : answer->Header.Fields()) {
    // Deleted once per field, before its values are added, so a field with several values keeps
    // them all.
    if (replacesChainField(field.Name)) header.Del(field.Name);
    for (const auto& value : field.Values) header.Add(field.Name, value);
  }
  // The header fields must be complete by now, as the status line goes out ahead of them and the
  // body follows.
  w.WriteHeader(answer->Status);
  if (!answer->Body.empty()) (void)w.Write(answer->Body);
}

}  // namespace dravik::server::proxy
