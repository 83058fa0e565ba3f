// The data task: opens a data link after each authentication, sends queued messages over it and
// hands delivered ones to the owner.
#include <fmt/format.h>

#include "brisqkit/client.h"
#include "brisqkit/codec.h"
#include "brisqkit/detail/backoff.h"
#include "brisqkit/detail/sessions.h"

namespace brisqkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Frames are gathered into writes of about this size; the link's no-delay option is off, so the
// kernel coalesces what remains.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kBatchMessages = 512;
// How often an idle sender looks whether its link is still wanted.
constexpr auto kSenderPoll = 100ms;
// A link that lived this long was healthy: the next redial comes without a pause.
constexpr auto kHealthyLink = 1s;

}  // namespace

void Client::dataTask(std::stop_token st) {
  detail::DataBackoff backoff;
  bool redialing = false;
  while (!stopping(st)) {
    if (!redialing) {
      if (!signal_->Pop()) break;  // closed by Shutdown
    } else {
      signal_->TryPop();  // a command link waiting to report its attempt must not wait on this task
    }
    if (stopping(st)) break;
    DataRun run;
    if (data_ready_.load()) run = dataConnection(st);
    if (run.opened && (!redialing || run.lived >= kHealthyLink)) backoff.Reset();
    auto pause = backoff.Next(JitterRandom63());
    if (pause > 0ns) sleepBackoff(pause, st);
    // A data link that broke under a live command link is dialled again at once, instead of
    // waiting until the command link is replaced; queued messages wait meanwhile.
    redialing = data_ready_.load() && !stopping(st);
  }
  done_data_->Close();
}

Client::DataRun Client::dataConnection(std::stop_token st) {
  setDataConn(nullptr);
  if (!cmdConn()) {
    report("no cmd connection");
    return {};
  }
  auto dialed = TcpConn::Dial(host_, port_, timing_.dial);
  if (!dialed) {
    report(dialed.error());
    return {};
  }
  std::shared_ptr<TcpConn> link = *dialed;
  (void)link->SetNoDelay(false);
  link->SetWriteTimeout(timing_.write);
  FrameBuffer opening;
  (void)brisq_write_uint32(opening, peermode_ ? brisq_PROTO_PEER_MODE : brisq_PROTO_DATA_MODE);
  std::uint64_t gen;
  {
    std::lock_guard lock(keyMu_);
    (void)brisq_write_short_cmd(opening, key_.View());
    gen = authGen_.load();
  }
  auto written = link->Write(opening.Bytes());
  if (!written || *written != opening.Size()) {
    link->Close();
    report(written ? ErrorT("bad write (size)") : written.error());
    return {};
  }
  setDataConn(link);
  const auto opened = Clock::now();
  DataSession session(link, gen);
  {
    std::jthread sender([this, &session](std::stop_token t) { dataSender(t, session); });
    dataReceiver(st, session);
    session.ending.store(true);
    link->Close();
  }
  setDataConn(nullptr);
  return {true, Clock::now() - opened};
}

bool Client::dataLinkCurrent(const DataSession& session) const {
  return data_ready_.load() && session.gen == authGen_.load();
}

void Client::dataReceiver(std::stop_token st, DataSession& session) {
  while (dataLinkCurrent(session) && !stopping(st)) {
    auto message = brisq_read_msg(*session.conn);
    if (!message) {
      // A link closed on purpose, or along with its command link, is no news.
      if (!session.ending.load() && dataLinkCurrent(session)) report(message.error());
      return;
    }
    Hooks* hooks = hooks_.load();
    if (hooks && hooks->MessageHook(*this, *message)) continue;
    if (!pushBack(std::move(*message))) return;
  }
}

void Client::dataSender(std::stop_token st, DataSession& session) {
  FrameBuffer buffer;
  std::vector<Message> batch;
  auto add = [&](Message message) {
    const std::size_t before = buffer.Size();
    if (auto framed = brisq_write_msg(buffer, message, peermode_); !framed) {
      buffer.Truncate(before);
      report(framed.error());  // a message no frame can carry is dropped; the link stays
      return;
    }
    batch.push_back(std::move(message));
  };
  while (!st.stop_requested() && dataLinkCurrent(session) && !stop_.load()) {
    buffer.Clear();
    batch.clear();
    {
      std::lock_guard lock(pendingMu_);
      while (!pending_.empty()) {
        add(std::move(pending_.front()));
        pending_.pop_front();
      }
    }
    if (batch.empty()) {
      auto next = q_->PopFor(kSenderPoll);
      if (!next) {
        if (q_->Closed()) {
          stop_.store(true);
          break;
        }
        continue;
      }
      add(std::move(*next));
    }
    while (buffer.Size() < kBatchBytes && batch.size() < kBatchMessages) {
      auto next = q_->TryPop();
      if (!next) break;
      add(std::move(*next));
    }
    if (batch.empty()) continue;
    auto written = session.conn->Write(buffer.Bytes());
    if (!written || *written != buffer.Size()) {
      // The frames go out again, first, on the next link: a broken link loses none of them.
      {
        std::lock_guard lock(pendingMu_);
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) pending_.push_front(std::move(*it));
      }
      if (!session.ending.exchange(true) && dataLinkCurrent(session))
        report(written ? ErrorT("bad write (size)") : written.error());
      break;
    }
  }
  session.ending.store(true);
  session.conn->Close();
}

}  // namespace brisqkit
