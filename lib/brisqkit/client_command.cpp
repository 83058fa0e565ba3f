// The command task: dial, authenticate, then serve requests, heartbeats and answers until the link
// breaks, and start again.
#include <fmt/format.h>

#include "brisqkit/client.h"
#include "brisqkit/codec.h"
#include "brisqkit/detail/sessions.h"

namespace brisqkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far more status records than a server has; a longer answer is a broken or hostile peer.
constexpr std::size_t kMaxStatusRecords = 65536;

Status sendBuffer(TcpConn& conn, const FrameBuffer& buffer) {
  auto written = conn.Write(buffer.Bytes());
  if (!written) return std::unexpected(written.error());
  if (*written != buffer.Size()) return Fail("bad write (size)");
  return {};
}

std::optional<Error> prefixed(const char* prefix, const Status& st) {
  if (st) return std::nullopt;
  return Error(prefix + st.error().Text());
}

std::string describeRequest(const std::optional<brisq_cmd_instr>& current) {
  if (!current) return "<nil>";
  return fmt::format("{{cmd:{:#06x}}}", current->cmd);
}

Result<std::map<std::string, std::uint32_t>> readStatus(Conn& conn) {
  std::map<std::string, std::uint32_t> values;
  for (std::size_t records = 0;; ++records) {
    auto len = brisq_read_uint16(conn);
    if (!len) return std::unexpected(len.error());
    if (*len == 0) return values;
    if (records >= kMaxStatusRecords) return Fail("status answer too long");
    std::string key(*len, '\0');
    auto st = brisq_read_complete(conn, std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
    if (!st) return std::unexpected(st.error());
    auto value = brisq_read_uint32(conn);
    if (!value) return std::unexpected(value.error());
    values[std::move(key)] = *value;
  }
}

}  // namespace

void Client::commandTask(std::stop_token st) {
  commandTaskOf = this;
  while (!stopping(st)) {
    commandConnection(st);
    if (Hooks* hooks = hooks_.load()) hooks->DisconnectHook(*this);
    if (auto conn = setCmdConn(nullptr)) conn->Close();
  }
  done_cmd_->Close();
}

void Client::commandConnection(std::stop_token st) {
  auto dialed = TcpConn::Dial(host_, port_, timing_.dial);
  if (!dialed) {
    report(dialed.error());
    signalData();
    return;
  }
  std::shared_ptr<TcpConn> conn = *dialed;
  (void)conn->SetNoDelay(true);  // commands leave at once
  conn->SetWriteTimeout(timing_.write);
  setCmdConn(conn);
  if (stopping(st)) return;

  if (auto mode = brisq_write_uint32(*conn, brisq_PROTO_CMD_MODE); !mode) {
    conn->Close();
    report(mode.error());
    signalData();
    return;
  }
  std::optional<ErrorT> authErr = authenticate(*conn);
  notifyAuth(authErr);
  HeartBeat();
  if (authErr) {
    conn->Close();
    report(*authErr);
    signalData();
    return;
  }

  auto session = std::make_shared<CmdSession>(conn);
  {
    std::lock_guard lock(sessionMu_);
    session_ = session;
  }
  std::jthread ticker([this, session](std::stop_token t) { heartbeatTicker(t, *session); });
  // A live session must not wait for the data task to take its signal: that task may already be
  // reading this session's data link, which ends only with the session, and this command link
  // would go unread for good. A signal still pending wakes the data task as well, as it reads
  // data_ready_ after taking one; the session then gives its own once it has ended, waiting, so
  // that quick successive logins stay paced by the data task like failed attempts.
  const bool signalled = signal_->TryPush(true);
  std::jthread receiver([this, session] { commandReceiver(*session); });

  serveCommands(st, *session);

  session->ending.store(true);
  session->outstanding.Close();
  session->events.Close();
  ticker.request_stop();
  conn->Close();
  data_ready_.store(false);
  // The data link carries this session's key: it ends with it rather than lingering until the
  // server drops it.
  if (auto link = dataConn()) link->Close();
  if (!signalled) signalData();
  std::lock_guard lock(sessionMu_);
  session_.reset();
}

std::optional<Client::ErrorT> Client::authenticate(TcpConn& conn) {
  if (auto e = prefixed("auth:cmd:", brisq_write_uint16(conn, brisq_PROTO_AUTH_CMD))) return e;
  if (auto e = prefixed("auth:plain:", brisq_write_uint16(conn, brisq_PROTO_AUTH_PLAIN))) return e;
  if (auto e = prefixed("auth:user:", brisq_write_short_cmd(conn, user_))) return e;
  std::string queue = queue_;
  queue.push_back('\0');
  queue += queue_type_;
  if (auto e = prefixed("auth:queue:", brisq_write_short_cmd(conn, queue))) return e;
  if (auto e = prefixed("auth:pass:", brisq_write_short_cmd(conn, pass_))) return e;

  // A server that accepts the link but never answers must not hold the task for ever.
  conn.SetReadTimeout(timing_.authAnswer);
  auto answer = brisq_read_uint16(conn);
  if (!answer) return ErrorT("auth:response:" + answer.error().Text());
  switch (*answer) {
    case brisq_PROTO_AUTH_RESP: {
      auto len = brisq_read_uint16(conn);
      if (!len) return ErrorT("auth:key:" + len.error().Text());
      if (*len > BRISQ_MAX_RK_LEN) return ErrorT(fmt::format("auth:key:length {} above {}", *len, BRISQ_MAX_RK_LEN));
      brisq_rk key;
      key.Len = static_cast<std::uint8_t>(*len);
      if (auto st = brisq_read_complete(conn, std::span(key.Name).first(key.Len)); !st)
        return ErrorT("auth:key:" + st.error().Text());
      conn.SetReadTimeout(std::nullopt);
      {
        std::lock_guard lock(keyMu_);
        key_ = key;
        authGen_.fetch_add(1);
      }
      data_ready_.store(true);
      return std::nullopt;
    }
    case brisq_PROTO_ERROR:
      return ErrorT("auth:proto_error");
    default:
      report(fmt::format("server auth response 0x{:04x} unknown", *answer));
      return ErrorT("auth:proto");
  }
}

void Client::notifyAuth(const std::optional<ErrorT>& err) {
  if (sync_hooks_.load()) {
    hookReq event;
    event.htype = brisq_AUTH_HOOK_TYPE;
    event.instr.authErr = err;
    pushBack(std::move(event));
  } else if (Hooks* hooks = hooks_.load()) {
    hooks->AuthHook(*this, err);
  }
}

void Client::serveCommands(std::stop_token st, CmdSession& session) {
  for (;;) {
    if (stopping(st)) return;
    if (auto instr = cmdq_->TryPop()) {
      if (auto sent = sendCommand(session, std::move(*instr)); !sent) {
        report(sent.error());
        return;
      }
      continue;
    }
    if (cmdq_->Closed()) {
      report("client command queue closed");
      return;
    }
    auto event = session.events.PopFor(1s);
    if (!event) {
      if (session.events.Closed()) {
        report("reading on command channel terminated");
        return;
      }
      continue;
    }
    if (auto handled = handleEvent(session, std::move(*event)); !handled) {
      report(handled.error());
      return;
    }
  }
}

Client::StatusT Client::handleEvent(CmdSession& session, CmdEvent event) {
  switch (event.kind) {
    case CmdEvent::Tick:
      session.tickPending.store(false);
      return onTick(session);
    case CmdEvent::Answer:
      deliverAnswer(std::move(event.instr));
      return {};
    case CmdEvent::Wake:
      return {};
  }
  return {};
}

Client::StatusT Client::sendCommand(CmdSession& session, brisq_cmd_instr instr) {
  FrameBuffer buffer;
  bool answered = false;
  switch (instr.cmd) {
    case brisq_PROTO_UNBINDREQ:
      (void)brisq_write_uint16(buffer, instr.cmd);
      (void)brisq_write_uint32(buffer, instr.unbind.RouteId);
      (void)brisq_write_short_cmd(buffer, instr.unbind.Exchange.View());
      answered = true;
      break;
    case brisq_PROTO_HBREQ: {
      auto ms = std::clamp<std::int64_t>(instr.hbInterval.count(), 0, 0xFFFF);
      (void)brisq_write_uint16(buffer, instr.cmd);
      (void)brisq_write_uint16(buffer, static_cast<std::uint16_t>(ms));
      break;
    }
    case brisq_PROTO_BINDREQ:
      if (instr.bind.Program.size() > 0xFFFF) return Fail("program too long");
      (void)brisq_write_uint16(buffer, instr.cmd);
      (void)brisq_write_uint16(buffer, instr.bind.Flags);
      (void)brisq_write_short_cmd(buffer, instr.bind.Exchange.View());
      (void)brisq_write_short_cmd(buffer, instr.bind.Program);
      answered = true;
      break;
    case brisq_PROTO_STATUSREQ:
      (void)brisq_write_uint16(buffer, instr.cmd);
      answered = true;
      break;
    default:
      return Fail(fmt::format("can't send unknown cmd: {:x}", instr.cmd));
  }
  const auto interval = instr.hbInterval;
  const auto cmd = instr.cmd;
  // The receiver pairs each answer with the oldest request, so the request is listed before it
  // can possibly be answered.
  if (answered) {
    // While ten requests wait for answers, keep serving ticks and answers so that a dead link is
    // still noticed.
    while (!session.outstanding.TryPush(instr)) {
      if (session.outstanding.Closed()) return Fail("reading on command channel terminated");
      if (auto event = session.events.PopFor(50ms)) {
        if (auto handled = handleEvent(session, std::move(*event)); !handled) return handled;
      } else if (session.events.Closed()) {
        return Fail("reading on command channel terminated");
      }
    }
  }
  if (auto sent = sendBuffer(*session.conn, buffer); !sent) return sent;
  if (cmd == brisq_PROTO_HBREQ) {
    std::unique_lock lock(hb_mu_);
    cmd_hb_interval_ = interval;
    cmd_hb_last_ = Clock::now();
  }
  return {};
}

Client::StatusT Client::onTick(CmdSession& session) {
  bool needed;
  Duration maxAge;
  Clock::time_point last;
  {
    std::shared_lock lock(hb_mu_);
    needed = cmd_hb_needed_;
    maxAge = cmd_hb_max_age_;
    last = cmd_hb_last_;
  }
  // Until the server has sent a heartbeat of its own, silence is no sign of a dead link.
  if (!needed) return {};
  FrameBuffer buffer;
  (void)brisq_write_uint16(buffer, brisq_PROTO_HB);
  if (auto sent = sendBuffer(*session.conn, buffer); !sent) return sent;
  if (last < Clock::now() - maxAge) return Fail("dead: missing heartbeat");
  return {};
}

void Client::deliverAnswer(brisq_cmd_instr instr) {
  if (sync_hooks_.load()) {
    hookReq event;
    event.htype = brisq_CMD_HOOK_TYPE;
    event.instr = std::move(instr);
    pushBack(std::move(event));
    return;
  }
  dispatchCommandHook(instr);
}

void Client::commandReceiver(CmdSession& session) {
  Conn& conn = *session.conn;
  std::optional<brisq_cmd_instr> current;
  auto fail = [&](const ErrorT& err) {
    if (!session.ending.load()) report(err);
  };
  auto handOver = [&] {
    bool ok = session.events.Push(CmdEvent{CmdEvent::Answer, std::move(*current)});
    current.reset();
    return ok;
  };
  for (bool running = true; running;) {
    auto code = brisq_read_uint16(conn);
    if (!code) {
      fail(code.error());
      break;
    }
    if (!current) {
      if (auto oldest = session.outstanding.TryPop()) {
        current = std::move(*oldest);
      } else if (session.outstanding.Closed()) {
        break;
      }
    }
    switch (*code) {
      case brisq_PROTO_UNBIND: {
        if (!current || current->cmd != brisq_PROTO_UNBINDREQ) {
          fail(ErrorT("protocol violation (exp unbind)"));
          running = false;
          break;
        }
        auto success = brisq_read_uint32(conn);
        if (!success) {
          fail(success.error());
          running = false;
          break;
        }
        current->unbind.OutSuccess = *success;
        running = handOver();
        break;
      }
      case brisq_PROTO_STATUS: {
        if (!current || current->cmd != brisq_PROTO_STATUSREQ) {
          fail(ErrorT("protocol violation (exp stats)"));
          running = false;
          break;
        }
        auto values = readStatus(conn);
        if (!values) {
          fail(values.error());
          running = false;
          break;
        }
        current->status = std::move(*values);
        running = handOver();
        break;
      }
      case brisq_PROTO_BIND: {
        if (!current || current->cmd != brisq_PROTO_BINDREQ) {
          fail(ErrorT(fmt::format("protocol violation (exp bind, {})", describeRequest(current))));
          running = false;
          break;
        }
        auto route = brisq_read_uint32(conn);
        if (!route) {
          fail(route.error());
          running = false;
          break;
        }
        current->bind.OutRouteId = *route;
        running = handOver();
        break;
      }
      case brisq_PROTO_HB: {
        std::unique_lock lock(hb_mu_);
        cmd_hb_last_ = Clock::now();
        cmd_hb_needed_ = true;
        break;
      }
      default:
        fail(ErrorT(fmt::format("protocol violation: {:x}", *code)));
        running = false;
    }
  }
  // Nobody takes requests off the list any more: a command loop waiting to add one must not wait.
  session.outstanding.Close();
  session.events.Close();
}

void Client::heartbeatTicker(std::stop_token st, CmdSession& session) {
  while (!st.stop_requested()) {
    Duration interval;
    {
      std::shared_lock lock(hb_mu_);
      interval = std::max<Duration>(cmd_hb_interval_, 1ms);
    }
    if (!SleepFor(st, interval)) break;
    // A tick still pending makes this one redundant.
    if (!session.tickPending.exchange(true) && !session.events.TryPush(CmdEvent{CmdEvent::Tick, {}}))
      session.tickPending.store(false);
  }
}

}  // namespace brisqkit
